# What FindPython2Host and FindPython3Hosts share: running a candidate
# interpreter to learn what the build needs of it, and reading a setting
# that names interpreters.

set(_tikkel_probe "${CMAKE_CURRENT_LIST_DIR}/probe_python.py")

# tikkel_probe_python(<candidate> <major> <var>)
# Runs <candidate>. If it runs as Python <major> and has Python.h, sets in
# the caller <var>_VERSION (major.minor), <var>_FULL_VERSION
# (major.minor.micro), <var>_ABI ("t" for a free-threaded build, else
# empty), <var>_EXECUTABLE, <var>_KEY (what tells interpreters apart),
# <var>_INCLUDE_DIR, <var>_EXT_SUFFIX, <var>_PLATLIB, <var>_PLATLIB_RELATIVE
# and <var> to TRUE; otherwise <var> to FALSE and <var>_WHY to the reason,
# for the configure output.
function(tikkel_probe_python candidate major var)
  set(${var} FALSE PARENT_SCOPE)
  execute_process(COMMAND "${candidate}" "${_tikkel_probe}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_QUIET)
  list(LENGTH out fields)
  if(NOT rc EQUAL 0 OR NOT fields EQUAL 9)
    set(${var}_WHY "${candidate} (does not run)" PARENT_SCOPE)
    return()
  endif()
  list(GET out 0 version)
  list(GET out 2 key)
  list(GET out 3 include)
  if(NOT version MATCHES "^${major}\\.")
    set(${var}_WHY "${candidate} (runs as ${version}, not ${major}.x)" PARENT_SCOPE)
    return()
  endif()
  if(NOT EXISTS "${include}/Python.h")
    set(${var}_WHY "${candidate} (${version}, but no Python.h in ${include}: install its headers, e.g. the python${version}-dev package)"
        PARENT_SCOPE)
    return()
  endif()
  list(GET out 1 executable)
  if(executable STREQUAL "")
    set(executable "${candidate}")
  endif()
  list(GET out 4 suffix)
  list(GET out 5 platlib)
  list(GET out 6 platlib_relative)
  list(GET out 7 full_version)
  list(GET out 8 abi)
  set(${var} TRUE PARENT_SCOPE)
  set(${var}_VERSION "${version}" PARENT_SCOPE)
  set(${var}_FULL_VERSION "${full_version}" PARENT_SCOPE)
  set(${var}_ABI "${abi}" PARENT_SCOPE)
  set(${var}_EXECUTABLE "${executable}" PARENT_SCOPE)
  set(${var}_KEY "${key}" PARENT_SCOPE)
  set(${var}_INCLUDE_DIR "${include}" PARENT_SCOPE)
  set(${var}_EXT_SUFFIX "${suffix}" PARENT_SCOPE)
  set(${var}_PLATLIB "${platlib}" PARENT_SCOPE)
  set(${var}_PLATLIB_RELATIVE "${platlib_relative}" PARENT_SCOPE)
endfunction()

# tikkel_python_setting(<name> <var>)
# Reads the setting <name> (cache variable, else environment): sets <var>
# to the interpreters it names (a ;- or blank-separated list), to "OFF"
# when it is set to a false value such as OFF (build for none), or to ""
# when it is not set (search).
function(tikkel_python_setting name var)
  set(value "")
  if(DEFINED ${name} AND NOT "${${name}}" STREQUAL "")
    set(value "${${name}}")
  elseif(DEFINED ENV{${name}} AND NOT "$ENV{${name}}" STREQUAL "")
    set(value "$ENV{${name}}")
  endif()
  if(NOT value STREQUAL "" AND NOT value)
    set(value OFF)
  elseif(NOT value MATCHES ";")
    string(STRIP "${value}" value)
    string(REGEX REPLACE "[ \t\n]+" ";" value "${value}")
  endif()
  set(${var} "${value}" PARENT_SCOPE)
endfunction()

# The pyenv roots to look in: $PYENV_ROOT, then ~/.pyenv.
set(TIKKEL_PYENV_ROOTS "")
if(DEFINED ENV{PYENV_ROOT} AND NOT "$ENV{PYENV_ROOT}" STREQUAL "")
  list(APPEND TIKKEL_PYENV_ROOTS "$ENV{PYENV_ROOT}")
endif()
list(APPEND TIKKEL_PYENV_ROOTS "$ENV{HOME}/.pyenv")
list(REMOVE_DUPLICATES TIKKEL_PYENV_ROOTS)

# tikkel_sort_pythons(<var> [NEWEST_PATCH_FIRST]): sorts the interpreters
# .../<version>/bin/<name> in <var> by version, oldest first: 3.9 before 3.10
# (each number of the version is padded to 3 digits), 3.13.15 before
# 3.13.15t. With NEWEST_PATCH_FIRST the patch releases of one minor version
# come newest first: 3.14.10 before 3.14.8.
function(tikkel_sort_pythons var)
  set(newest_patch_first FALSE)
  if("NEWEST_PATCH_FIRST" IN_LIST ARGN)
    set(newest_patch_first TRUE)
  endif()
  set(keyed "")
  foreach(python ${${var}})
    get_filename_component(dir "${python}" DIRECTORY)
    get_filename_component(dir "${dir}" DIRECTORY)
    get_filename_component(version "${dir}" NAME)
    string(REGEX MATCHALL "[0-9]+" numbers "${version}")
    set(key "")
    set(index 0)
    foreach(n ${numbers})
      if(index EQUAL 2 AND newest_patch_first)
        math(EXPR n "999 - ${n}")
      endif()
      math(EXPR index "${index} + 1")
      string(LENGTH "${n}" len)
      while(len LESS 3)
        set(n "0${n}")
        math(EXPR len "${len} + 1")
      endwhile()
      string(APPEND key "${n}.")
    endforeach()
    # A build with a suffix ("t") after the one without: a blank sorts
    # before any letter.
    set(flags "")
    if(version MATCHES "([^0-9.]+)$")
      set(flags "${CMAKE_MATCH_1}")
    endif()
    list(APPEND keyed "${key}${flags} |${python}")
  endforeach()
  list(SORT keyed)
  set(pythons "")
  foreach(entry ${keyed})
    string(REGEX REPLACE "^[^|]*\\|" "" python "${entry}")
    list(APPEND pythons "${python}")
  endforeach()
  set(${var} "${pythons}" PARENT_SCOPE)
endfunction()

# tikkel_pyenv_pythons(<glob> <var>): pyenv's versions/<glob>/bin/python,
# oldest first.
function(tikkel_pyenv_pythons pattern var)
  set(found "")
  foreach(root ${TIKKEL_PYENV_ROOTS})
    file(GLOB in_root "${root}/versions/${pattern}/bin/python")
    list(APPEND found ${in_root})
  endforeach()
  tikkel_sort_pythons(found)
  set(${var} "${found}" PARENT_SCOPE)
endfunction()

# Where the shared scripts beside the checkout keep the interpreters they
# make: build.sh's CPython builds (a later patch release, a free-threaded
# build) and debian.sh's unpacked Debian packages (3.14 and 3.15). The
# scripts stand in a shared/pythons/ folder beside the checkout, where there
# is one, as in this project's CI; without them the search finds no such
# interpreters and goes on without them.
include("${CMAKE_CURRENT_LIST_DIR}/PythonsCache.cmake")

# tikkel_built_pythons(<var>): the interpreters kept there, one per
# <version> folder with a version such as 3.13.15, 3.13.15t or 3.14.10:
# bin/python3 (build.sh's), else bin/python3.14 and the like, named by its
# minor version (debian.sh's). Oldest minor version first, and within one
# the newest patch release first, which then builds the module that the
# others run (FindPython3Hosts.cmake). Other builds beside them (a
# sanitizer's, say) are not the scripts' and are left out.
function(tikkel_built_pythons var)
  file(GLOB dirs LIST_DIRECTORIES true "${TIKKEL_PYTHONS_CACHE}/3.*")
  set(found "")
  foreach(dir ${dirs})
    get_filename_component(version "${dir}" NAME)
    if(NOT version MATCHES "^(3\\.[0-9]+)\\.[0-9]+(t?)$")
      continue()
    endif()
    foreach(name python3 "python${CMAKE_MATCH_1}${CMAKE_MATCH_2}")
      if(EXISTS "${dir}/bin/${name}" AND NOT IS_DIRECTORY "${dir}/bin/${name}")
        list(APPEND found "${dir}/bin/${name}")
        break()
      endif()
    endforeach()
  endforeach()
  tikkel_sort_pythons(found NEWEST_PATCH_FIRST)
  set(${var} "${found}" PARENT_SCOPE)
endfunction()
