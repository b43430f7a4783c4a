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

# The modules of the build, each an extension module of its own.
set(TIKKEL_MODULE_NAMES tikkel tikkel_timers)

# tikkel_read_sources(<file>)
# Reads the modules' source list (see module_sources.txt for its format)
# into TIKKEL_SOURCES_<module>_<major> (major PY2 or PY3), each a list of
# "<path>" for a source of every module or "<module>=<path>" for one of
# that module's own.
function(tikkel_read_sources file)
  file(STRINGS "${file}" lines)
  foreach(module ${TIKKEL_MODULE_NAMES})
    foreach(major PY2 PY3)
      set(${module}_${major} "")
    endforeach()
  endforeach()
  foreach(line ${lines})
    string(STRIP "${line}" line)
    if(line STREQUAL "" OR line MATCHES "^#")
      continue()
    endif()
    if(NOT line MATCHES "^(([a-z_]+):[ \t]*)?(py([23]):[ \t]*)?([^ \t:]+)$")
      message(FATAL_ERROR "${file}: cannot read the line \"${line}\" "
        "(a line names one source: [module:] [py2: | py3:] path)")
    endif()
    set(only "${CMAKE_MATCH_2}")
    set(major "${CMAKE_MATCH_4}")
    set(path "${CMAKE_MATCH_5}")
    if(only AND NOT only IN_LIST TIKKEL_MODULE_NAMES)
      message(FATAL_ERROR "${file}: \"${line}\" names a module \"${only}\" "
        "that the build does not make (${TIKKEL_MODULE_NAMES})")
    endif()
    foreach(module ${TIKKEL_MODULE_NAMES})
      if(only AND NOT only STREQUAL module)
        continue()
      endif()
      set(entry "${path}")
      if(only)
        set(entry "${module}=${path}")
      endif()
      foreach(m 2 3)
        if(NOT major OR major STREQUAL m)
          list(APPEND ${module}_PY${m} "${entry}")
        endif()
      endforeach()
    endforeach()
  endforeach()
  foreach(module ${TIKKEL_MODULE_NAMES})
    foreach(major PY2 PY3)
      set(TIKKEL_SOURCES_${module}_${major} "${${module}_${major}}" PARENT_SCOPE)
    endforeach()
  endforeach()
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

# tikkel_add_module(<target> <module> <include dir> <suffix> <major>)
# Module <module> (tikkel or tikkel_timers) for one interpreter, whose
# headers are in <include dir> and whose major version <major> is PY2 or
# PY3: <module><suffix> in the build directory's root, so that each
# interpreter finds its own there (Python 3 looks for its tagged suffix
# first, 2.7 only for <module>.so). It does not link the interpreter's
# library: the host symbols bind to those of the process that loads it. Its
# only exported symbols are its entry point and, for tikkel, periodicTimer,
# which the sources mark as visible.
#
# Objects are compiled once where they can be: the sources under engine/
# and the binding's interpreter-free ones (TIKKEL_INTERPRETER_FREE_SOURCES)
# once for every interpreter; of the others, those that do not read
# TIKKEL_TEST_HOOKS once for each interpreter's headers, which the module
# and its test-hooks twin (tests/test_modules.cmake) share. Each of those
# object libraries holds either the sources that both modules build or one
# module's own.
function(tikkel_add_module target module include suffix major)
  set(free "")
  foreach(source ${TIKKEL_INTERPRETER_FREE_SOURCES})
    get_filename_component(source "${source}" ABSOLUTE BASE_DIR "${PROJECT_SOURCE_DIR}")
    list(APPEND free "${source}")
  endforeach()
  string(MAKE_C_IDENTIFIER "${include}" include_id)
  set(objects "")
  set(own "")
  foreach(kind all ${module})
    set(free_${kind} "")
    set(shared_${kind} "")
  endforeach()
  foreach(entry ${TIKKEL_SOURCES_${module}_${major}})
    set(kind all)
    set(source "${entry}")
    if(entry MATCHES "^([a-z_]+)=(.*)$")
      set(kind "${CMAKE_MATCH_1}")
      set(source "${CMAKE_MATCH_2}")
    endif()
    get_filename_component(source "${source}" ABSOLUTE BASE_DIR "${PROJECT_SOURCE_DIR}")
    if(source IN_LIST free)
      list(APPEND free_${kind} "${source}")
      continue()
    endif()
    file(STRINGS "${source}" hooks REGEX "TIKKEL_TEST_HOOKS")
    if(hooks)
      list(APPEND own "${source}")
    else()
      list(APPEND shared_${kind} "${source}")
    endif()
  endforeach()
  foreach(kind all ${module})
    if(free_${kind})
      set(library tikkel_free_${kind})
      if(NOT TARGET ${library})
        add_library(${library} OBJECT ${free_${kind}})
        tikkel_module_flags(${library} "")
      endif()
      list(APPEND objects $<TARGET_OBJECTS:${library}>)
    endif()
    if(shared_${kind})
      set(library tikkel_objects_${include_id}_${kind})
      if(NOT TARGET ${library})
        add_library(${library} OBJECT ${shared_${kind}})
        tikkel_module_flags(${library} "${include}")
      endif()
      list(APPEND objects $<TARGET_OBJECTS:${library}>)
    endif()
  endforeach()
  add_library(${target} MODULE ${own} ${objects})
  tikkel_module_flags(${target} "${include}")
  target_link_libraries(${target} PRIVATE Threads::Threads ${TIKKEL_ATOMIC_LIBRARIES})
  set_target_properties(${target} PROPERTIES
    PREFIX ""
    OUTPUT_NAME ${module}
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

# tikkel_install_module(<target> <module> <platlib> <relative platlib> [STUB])
# Installs the module, and for Python 3 (STUB) its type stub as the
# stub-only package <module>-stubs. A stub beside a single-file module is
# found by some checkers, but PEP 561 names packages only (mypy ignores a
# lone site-packages/tikkel.pyi, and a py.typed at site-packages' root would
# mark nothing), so the stub goes where every PEP 561 checker looks for the
# stubs of module "tikkel": tikkel-stubs/__init__.pyi.
function(tikkel_install_module target module platlib relative)
  set(stub_code "")
  if("${ARGN}" STREQUAL "STUB")
    set(stub_code "
  file(INSTALL \"${PROJECT_SOURCE_DIR}/stubs/${module}.pyi\"
       DESTINATION \"\${dest}/${module}-stubs\" RENAME __init__.pyi)
  file(INSTALL \"${PROJECT_SOURCE_DIR}/stubs/py.typed\"
       DESTINATION \"\${dest}/${module}-stubs\")")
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
