# The extension module's build and install, the same for every interpreter.

# tikkel_read_sources(<file>)
# Reads the module's source list (see module_sources.txt for its format)
# into TIKKEL_SOURCES_COMMON, TIKKEL_SOURCES_PY2 and TIKKEL_SOURCES_PY3.
function(tikkel_read_sources file)
  file(STRINGS "${file}" lines)
  set(common "")
  set(py2 "")
  set(py3 "")
  foreach(line ${lines})
    string(STRIP "${line}" line)
    if(line STREQUAL "" OR line MATCHES "^#")
      continue()
    elseif(line MATCHES "^py([23]):[ \t]*([^ \t]+)$")
      list(APPEND py${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
    elseif(line MATCHES "^[^ \t:]+$")
      list(APPEND common "${line}")
    else()
      message(FATAL_ERROR "${file}: cannot read the line \"${line}\" "
        "(a line names one source: path, py2: path or py3: path)")
    endif()
  endforeach()
  set(TIKKEL_SOURCES_COMMON "${common}" PARENT_SCOPE)
  set(TIKKEL_SOURCES_PY2 "${py2}" PARENT_SCOPE)
  set(TIKKEL_SOURCES_PY3 "${py3}" PARENT_SCOPE)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${file}")
endfunction()

# tikkel_add_module(<target> <include dir> <suffix> <source>...)
# The module for one interpreter: tikkel<suffix> in the build directory's
# root, so that each interpreter finds its own there (Python 3 looks for
# its tagged suffix first, 2.7 only for tikkel.so). It does not link the
# interpreter's library: the host symbols bind to those of the process
# that loads it. Its only exported symbols are the entry point and
# periodicTimer, which the sources mark as visible.
function(tikkel_add_module target include suffix)
  add_library(${target} MODULE ${ARGN})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  # The interpreter's headers as system headers: 2.7's use `register`,
  # which C++17 no longer has, and no version's may break -Werror.
  target_include_directories(${target} SYSTEM PRIVATE "${include}")
  target_compile_options(${target} PRIVATE
    "$<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions;-fno-rtti>")
  target_link_libraries(${target} PRIVATE Threads::Threads)
  # tikkel.__version__, from the VERSION file (the root CMakeLists.txt).
  target_compile_definitions(${target} PRIVATE
    TIKKEL_VERSION="${PROJECT_VERSION}")
  set_target_properties(${target} PROPERTIES
    PREFIX ""
    OUTPUT_NAME tikkel
    SUFFIX "${suffix}"
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
endfunction()

# Where `cmake --install` puts the modules. Without a prefix of its own
# (neither -DCMAKE_INSTALL_PREFIX nor --prefix) each module goes into its
# interpreter's site-packages (sysconfig's platlib), so that the
# interpreter imports it as it is; with one, into that prefix's
# lib/pythonX.Y/site-packages, as `pip install --prefix` does. DESTDIR
# applies to either.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(TIKKEL_DEFAULT_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}" CACHE INTERNAL
      "The install prefix CMake chose itself")
endif()

# tikkel_install_module(<target> <platlib> <relative platlib> [STUB])
# Installs the module, and for Python 3 the type stub as the stub-only
# package tikkel-stubs. A stub beside a single-file module is found by some
# checkers, but PEP 561 names packages only (mypy ignores a lone
# site-packages/tikkel.pyi, and a py.typed at site-packages' root would
# mark nothing), so the stub goes where every PEP 561 checker looks for
# the stubs of module "tikkel": tikkel-stubs/__init__.pyi.
function(tikkel_install_module target platlib relative)
  set(stub_code "")
  if("${ARGN}" STREQUAL "STUB")
    set(stub_code "
  file(INSTALL \"${PROJECT_SOURCE_DIR}/stubs/tikkel.pyi\"
       DESTINATION \"\${dest}/tikkel-stubs\" RENAME __init__.pyi)
  file(INSTALL \"${PROJECT_SOURCE_DIR}/stubs/py.typed\"
       DESTINATION \"\${dest}/tikkel-stubs\")")
  endif()
  install(CODE "
  set(dest \"${platlib}\")
  if(NOT CMAKE_INSTALL_PREFIX STREQUAL \"${TIKKEL_DEFAULT_INSTALL_PREFIX}\")
    set(dest \"\${CMAKE_INSTALL_PREFIX}/${relative}\")
  endif()
  file(INSTALL \"$<TARGET_FILE:${target}>\" DESTINATION \"\${dest}\"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                        GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)${stub_code}")
endfunction()
