# Finds the Python 3 interpreters to build for, each with its headers, and
# those that run a module built for another.
#
# Order: the PYTHON3 setting (cache variable or environment: one path or a
# list, ;- or blank-separated; PYTHON3=OFF builds for no Python 3), else
# python3 on PATH, pyenv's 3.x versions, the system's own /usr/bin/python3
# and the interpreters that the shared scripts keep in their cache folder:
# build.sh's CPython builds (3.13.15, 3.13.15t) and debian.sh's Debian
# packages (3.14.10 and 3.14.8, 3.15.2 and 3.15.0; see TikkelPython.cmake
# for where they are kept and in which order); a cross build
# (cmake/toolchains/) takes only what PYTHON3 names. An interpreter is taken
# once (a pyenv shim and the version it runs are one); interpreters without
# Python.h are left out, and the configure output says why.
#
# One module is built per extension suffix, for the first interpreter
# found with it: a free-threaded 3.13 has a suffix (and a tag, py313t) of
# its own. A later interpreter with the same suffix but another patch
# release (pyenv's 3.13.0 and a 3.13.15; pyenv's 3.11.7 and Debian's
# 3.11.2; 3.14.10 and 3.14.8 in the cache folder, where the newest patch
# release of a minor version comes first) is not built for again: it runs
# the tests with the module built for the first, since a module built once
# per minor version has to load into every patch release of it. One of the
# same patch release adds nothing and is skipped.
#
# Sets TIKKEL_PYTHON3_TAGS, e.g. "py36;py311;py313t", and for each tag
# TIKKEL_<tag>_VERSION, _FULL_VERSION, _EXECUTABLE, _INCLUDE_DIR,
# _EXT_SUFFIX, _PLATLIB and _PLATLIB_RELATIVE; TIKKEL_CROSS_RUNS, e.g.
# "py313-3.13.15", and for each TIKKEL_<run>_EXECUTABLE, _FULL_VERSION and
# _MODULE_TAG (the tag of the module it runs); PYTHON3_TRIED names what was
# tried when none is found.

include(TikkelPython)

tikkel_python_setting(PYTHON3 _py3_candidates)
set(_py3_searched FALSE)
if(_py3_candidates STREQUAL "OFF")
  set(_py3_candidates "")
  set(PYTHON3_TRIED "none: PYTHON3 is set to ${PYTHON3}$ENV{PYTHON3}")
elseif(_py3_candidates STREQUAL "" AND CMAKE_CROSSCOMPILING)
  # This machine's interpreters are not the target's.
  string(CONCAT PYTHON3_TRIED "none: a cross build searches for no interpreter; "
                "set PYTHON3 to one that runs as the target's (such as "
                "tests/emulation/prepare_python.sh prints)")
elseif(_py3_candidates STREQUAL "")
  set(_py3_searched TRUE)
  find_program(_py3_on_path python3)
  if(_py3_on_path)
    list(APPEND _py3_candidates "${_py3_on_path}")
  endif()
  tikkel_pyenv_pythons("3.*" _pyenv_pythons)
  list(APPEND _py3_candidates ${_pyenv_pythons})
  if(EXISTS /usr/bin/python3)
    list(APPEND _py3_candidates /usr/bin/python3)
  endif()
  tikkel_built_pythons(_built_pythons)
  list(APPEND _py3_candidates ${_built_pythons})
endif()

set(TIKKEL_PYTHON3_TAGS "")
set(TIKKEL_CROSS_RUNS "")
set(_py3_keys "")
set(_py3_versions "")
set(_py3_suffixes "")  # in the order of TIKKEL_PYTHON3_TAGS, before sorting
set(_py3_tried "")
foreach(_cand ${_py3_candidates})
  tikkel_probe_python("${_cand}" 3 _py3)
  if(NOT _py3)
    list(APPEND _py3_tried "${_py3_WHY}")
    message(STATUS "Python 3: skipped ${_py3_WHY}")
    continue()
  endif()
  list(FIND _py3_keys "${_py3_KEY}" _seen)
  if(NOT _seen EQUAL -1)
    continue()  # the same interpreter by another path
  endif()
  list(APPEND _py3_keys "${_py3_KEY}")
  string(REPLACE "." "" _tag "py${_py3_VERSION}${_py3_ABI}")
  set(_full "${_py3_FULL_VERSION}${_py3_ABI}")
  list(FIND _py3_versions "${_full}" _seen)
  if(NOT _seen EQUAL -1)
    message(STATUS "Python 3: skipped ${_cand} (${_full}: tested already, "
                   "by another ${_full})")
    continue()
  endif()
  list(FIND _py3_suffixes "${_py3_EXT_SUFFIX}" _seen)
  if(NOT _seen EQUAL -1)
    # Built for already, by another patch release: a run of the tests.
    list(GET TIKKEL_PYTHON3_TAGS ${_seen} _tag)
    set(_run "${_tag}-${_full}")
    list(APPEND _py3_versions "${_full}")
    list(APPEND TIKKEL_CROSS_RUNS ${_run})
    set(TIKKEL_${_run}_EXECUTABLE "${_py3_EXECUTABLE}")
    set(TIKKEL_${_run}_FULL_VERSION "${_full}")
    set(TIKKEL_${_run}_MODULE_TAG ${_tag})
    continue()
  endif()
  list(FIND TIKKEL_PYTHON3_TAGS ${_tag} _seen)
  if(NOT _seen EQUAL -1)
    message(STATUS "Python 3: skipped ${_cand} (${_full}: a build of "
                   "${_py3_VERSION}${_py3_ABI} with a module name of its own, "
                   "tikkel${_py3_EXT_SUFFIX}; name it alone in PYTHON3 to build for it)")
    continue()
  endif()
  list(APPEND _py3_versions "${_full}")
  list(APPEND _py3_suffixes "${_py3_EXT_SUFFIX}")
  list(APPEND TIKKEL_PYTHON3_TAGS ${_tag})
  foreach(_field VERSION FULL_VERSION EXECUTABLE INCLUDE_DIR EXT_SUFFIX PLATLIB
                 PLATLIB_RELATIVE)
    set(TIKKEL_${_tag}_${_field} "${_py3_${_field}}")
  endforeach()
  set(TIKKEL_${_tag}_FULL_VERSION "${_full}")
endforeach()

# Oldest version first, whatever order they were found in; 3.13 before
# 3.13t.
set(_py3_sorted "")
foreach(_tag ${TIKKEL_PYTHON3_TAGS})
  string(REGEX REPLACE "^3\\.([0-9])$" "3.0\\1" _key "${TIKKEL_${_tag}_VERSION}")
  list(APPEND _py3_sorted "${_key}|${_tag}")
endforeach()
list(SORT _py3_sorted)
list(TRANSFORM _py3_sorted REPLACE "^[^|]*\\|" "")
set(TIKKEL_PYTHON3_TAGS ${_py3_sorted})
foreach(_tag ${TIKKEL_PYTHON3_TAGS})
  message(STATUS "Python ${TIKKEL_${_tag}_FULL_VERSION}: ${TIKKEL_${_tag}_EXECUTABLE} "
                 "builds and runs tikkel${TIKKEL_${_tag}_EXT_SUFFIX} (${_tag}; "
                 "headers ${TIKKEL_${_tag}_INCLUDE_DIR})")
endforeach()
foreach(_run ${TIKKEL_CROSS_RUNS})
  set(_tag ${TIKKEL_${_run}_MODULE_TAG})
  message(STATUS "Python ${TIKKEL_${_run}_FULL_VERSION}: ${TIKKEL_${_run}_EXECUTABLE} "
                 "runs tikkel${TIKKEL_${_tag}_EXT_SUFFIX}, built for "
                 "${TIKKEL_${_tag}_FULL_VERSION} (tests ${_run}.*)")
endforeach()

if(NOT TIKKEL_PYTHON3_TAGS AND NOT DEFINED PYTHON3_TRIED)
  list(JOIN _py3_tried "\n  " PYTHON3_TRIED)
  if(PYTHON3_TRIED STREQUAL "")
    if(_py3_searched)
      list(JOIN TIKKEL_PYENV_ROOTS ", " _roots_text)
      set(PYTHON3_TRIED "python3 on PATH, versions/3.*/bin/python under ${_roots_text}, "
                        "/usr/bin/python3 and ${TIKKEL_PYTHONS_CACHE}/3.*/bin/python3[.*]: "
                        "none found")
    else()
      set(PYTHON3_TRIED "nothing")
    endif()
  endif()
endif()
