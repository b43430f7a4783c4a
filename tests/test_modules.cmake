# The module once more for every interpreter, built with TIKKEL_TEST_HOOKS:
# it exports tikkelTestHandoffState(), which says what the lock hand-over
# found ("active", "refused", ...), and it reads TIKKEL_TEST_LAYOUT_SKEW, a
# number of bytes by which it moves the interpreter's private words it looks
# for, so that the tests can show a layout that does not match being
# refused. Built into <build>/test-hooks/ under the module's own file names;
# never installed. TIKKEL_TEST_HOOKS_DIR tells the tests where.
set(TIKKEL_TEST_HOOKS_DIR "${CMAKE_BINARY_DIR}/test-hooks")
foreach(tag ${TIKKEL_PYTHONS})
  if(tag STREQUAL "py27")
    set(include "${PYTHON2_INCLUDE_DIR}")
    set(suffix .so)
    set(sources ${TIKKEL_SOURCES_COMMON} ${TIKKEL_SOURCES_PY2})
  else()
    set(include "${TIKKEL_${tag}_INCLUDE_DIR}")
    set(suffix "${TIKKEL_${tag}_EXT_SUFFIX}")
    set(sources ${TIKKEL_SOURCES_COMMON} ${TIKKEL_SOURCES_PY3})
  endif()
  list(TRANSFORM sources PREPEND "${PROJECT_SOURCE_DIR}/")
  tikkel_add_module(tikkel_test_hooks_${tag} "${include}" "${suffix}" ${sources})
  target_compile_definitions(tikkel_test_hooks_${tag} PRIVATE TIKKEL_TEST_HOOKS)
  set_target_properties(tikkel_test_hooks_${tag} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY "${TIKKEL_TEST_HOOKS_DIR}")
endforeach()
