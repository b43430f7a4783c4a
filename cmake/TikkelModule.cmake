# The extension module's build and install, the same for every interpreter.

# 64-bit atomics (the clock's epoch, the hand-over's timestamps) are single
# instructions on 64-bit processors and on 32-bit ARMv7, but calls into
# libatomic on processors without such instructions: ARMv6, which the
# 32-bit Raspberry Pi OS builds for by default. An extension module left
# with those calls unresolved fails to import ("undefined symbol:
# __atomic_load_8"), so there the modules and the C++ tests link libatomic
# (TIKKEL_ATOMIC_LIBRARIES; empty elsewhere).
set(TIKKEL_ATOMIC_LIBRARIES "")
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  include(CheckCXXSourceCompiles)
  set(_tikkel_atomics_test "
#include <atomic>
#include <cstdint>
std::atomic<int64_t> word{0};
int main() {
  int64_t expected = 0;
  word.compare_exchange_strong(expected, 1);
  return static_cast<int>(word.fetch_add(1) + word.load());
}")
  check_cxx_source_compiles("${_tikkel_atomics_test}" TIKKEL_ATOMICS_INLINE)
  if(NOT TIKKEL_ATOMICS_INLINE)
    set(CMAKE_REQUIRED_LIBRARIES atomic)
    check_cxx_source_compiles("${_tikkel_atomics_test}" TIKKEL_ATOMICS_IN_LIBATOMIC)
    unset(CMAKE_REQUIRED_LIBRARIES)
    if(NOT TIKKEL_ATOMICS_IN_LIBATOMIC)
      message(FATAL_ERROR "64-bit atomics need libatomic on this processor, and it "
                          "was not found (Debian: apt-get install libatomic1)")
    endif()
    set(TIKKEL_ATOMIC_LIBRARIES atomic)
  endif()
endif()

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

# tikkel_module_flags(<target> <include dir>)
# What every object of a module for one interpreter is compiled with.
function(tikkel_module_flags target include)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  # The interpreter's headers as system headers: 2.7's use `register`,
  # which C++17 no longer has, and no version's may break -Werror.
  if(include)
    target_include_directories(${target} SYSTEM PRIVATE "${include}")
  endif()
  target_compile_options(${target} PRIVATE
    "$<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions;-fno-rtti>")
  # tikkel.__version__, from the VERSION file (the root CMakeLists.txt).
  target_compile_definitions(${target} PRIVATE
    TIKKEL_VERSION="${PROJECT_VERSION}")
  set_target_properties(${target} PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
endfunction()

# tikkel_add_module(<target> <include dir> <suffix> <source>...)
# The module for one interpreter: tikkel<suffix> in the build directory's
# root, so that each interpreter finds its own there (Python 3 looks for
# its tagged suffix first, 2.7 only for tikkel.so). It does not link the
# interpreter's library: the host symbols bind to those of the process
# that loads it. Its only exported symbols are the entry point and
# periodicTimer, which the sources mark as visible.
#
# Objects are compiled once where they can be: the sources under engine/
# and binding/timer_control.cpp include no interpreter header and go into
# one object library for every module (TIKKEL_INTERPRETER_FREE_SOURCES);
# of the others, those that do not read TIKKEL_TEST_HOOKS go into one for
# each interpreter's headers, which the module and its test-hooks twin
# (tests/test_modules.cmake) share.
function(tikkel_add_module target include suffix)
  if(NOT TARGET tikkel_module_engine)
    add_library(tikkel_module_engine OBJECT ${TIKKEL_INTERPRETER_FREE_SOURCES})
    tikkel_module_flags(tikkel_module_engine "")
  endif()
  set(free "")
  foreach(source ${TIKKEL_INTERPRETER_FREE_SOURCES})
    get_filename_component(source "${source}" ABSOLUTE BASE_DIR "${PROJECT_SOURCE_DIR}")
    list(APPEND free "${source}")
  endforeach()
  set(shared "")
  set(own "")
  foreach(source ${ARGN})
    get_filename_component(source "${source}" ABSOLUTE BASE_DIR "${PROJECT_SOURCE_DIR}")
    if(source IN_LIST free)
      continue()
    endif()
    file(STRINGS "${source}" hooks REGEX "TIKKEL_TEST_HOOKS")
    if(hooks)
      list(APPEND own "${source}")
    else()
      list(APPEND shared "${source}")
    endif()
  endforeach()
  string(MAKE_C_IDENTIFIER "tikkel_objects_${include}" objects)
  if(NOT TARGET ${objects})
    add_library(${objects} OBJECT ${shared})
    tikkel_module_flags(${objects} "${include}")
  endif()
  add_library(${target} MODULE ${own} $<TARGET_OBJECTS:${objects}>
                               $<TARGET_OBJECTS:tikkel_module_engine>)
  tikkel_module_flags(${target} "${include}")
  target_link_libraries(${target} PRIVATE Threads::Threads ${TIKKEL_ATOMIC_LIBRARIES})
  set_target_properties(${target} PROPERTIES
    PREFIX ""
    OUTPUT_NAME tikkel
    SUFFIX "${suffix}"
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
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
