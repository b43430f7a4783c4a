# Each module once more for every interpreter, built with TIKKEL_TEST_HOOKS:
# it exports tikkelTestHandoffState(), which says what the lock hand-over
# found ("active", "refused", ...), and the hand-over's counts, and it reads
# TIKKEL_TEST_LAYOUT_SKEW, a number of bytes by which it moves the
# interpreter's private words it looks for, so that the tests can show a
# layout that does not match being refused. tikkel's also reads
# TIKKEL_TEST_CALL_DELAY_MS, for how long to hold each call back right before
# the worker decides on it, and exports tikkelTestDelayedCalls(), how many
# it held back. Built into <build>/test-hooks/
# under the modules' own file names; never installed. TIKKEL_TEST_HOOKS_DIR
# tells the tests where.
set(TIKKEL_TEST_HOOKS_DIR "${CMAKE_BINARY_DIR}/test-hooks")
foreach(tag ${TIKKEL_PYTHONS})
  if(tag STREQUAL "py27")
    set(include "${PYTHON2_INCLUDE_DIR}")
    set(suffix .so)
    set(major PY2)
  else()
    set(include "${TIKKEL_${tag}_INCLUDE_DIR}")
    set(suffix "${TIKKEL_${tag}_EXT_SUFFIX}")
    set(major PY3)
  endif()
  foreach(module ${TIKKEL_MODULE_NAMES})
    set(target ${module}_test_hooks_${tag})
    tikkel_add_module(${target} ${module} "${include}" "${suffix}" ${major})
    target_compile_definitions(${target} PRIVATE TIKKEL_TEST_HOOKS)
    set_target_properties(${target} PROPERTIES
      LIBRARY_OUTPUT_DIRECTORY "${TIKKEL_TEST_HOOKS_DIR}")
  endforeach()
endforeach()
