# Finds the Python 3 interpreters to build for, each with its headers.
#
# Order: the PYTHON3 setting (cache variable or environment: one path or a
# list, ;- or blank-separated; PYTHON3=OFF builds for no Python 3), else
# python3 on PATH and then pyenv's 3.x versions. An interpreter is taken
# once (a pyenv shim and the version it runs are one), and one extension
# suffix once (two builds of 3.11 would write the same file); interpreters
# without Python.h are left out, and the configure output says why.
#
# Sets TIKKEL_PYTHON3_TAGS, e.g. "py36;py311", and for each tag
# TIKKEL_<tag>_VERSION, _EXECUTABLE, _INCLUDE_DIR, _EXT_SUFFIX, _PLATLIB and
# _PLATLIB_RELATIVE; PYTHON3_TRIED names what was tried when none is found.

include(TikkelPython)

tikkel_python_setting(PYTHON3 _py3_candidates)
set(_py3_searched FALSE)
if(_py3_candidates STREQUAL "OFF")
  set(_py3_candidates "")
  set(PYTHON3_TRIED "none: PYTHON3 is set to ${PYTHON3}$ENV{PYTHON3}")
elseif(_py3_candidates STREQUAL "")
  set(_py3_searched TRUE)
  find_program(_py3_on_path python3)
  if(_py3_on_path)
    list(APPEND _py3_candidates "${_py3_on_path}")
  endif()
  tikkel_pyenv_pythons("3.*" _pyenv_pythons)
  list(APPEND _py3_candidates ${_pyenv_pythons})
endif()

set(TIKKEL_PYTHON3_TAGS "")
set(_py3_keys "")
set(_py3_suffixes "")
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
  list(FIND _py3_suffixes "${_py3_EXT_SUFFIX}" _seen)
  if(NOT _seen EQUAL -1)
    message(STATUS "Python 3: skipped ${_cand} (${_py3_VERSION}: its module "
                   "tikkel${_py3_EXT_SUFFIX} is already built for another ${_py3_VERSION})")
    continue()
  endif()
  list(APPEND _py3_suffixes "${_py3_EXT_SUFFIX}")
  string(REPLACE "." "" _tag "py${_py3_VERSION}")
  list(APPEND TIKKEL_PYTHON3_TAGS ${_tag})
  foreach(_field VERSION EXECUTABLE INCLUDE_DIR EXT_SUFFIX PLATLIB PLATLIB_RELATIVE)
    set(TIKKEL_${_tag}_${_field} "${_py3_${_field}}")
  endforeach()
endforeach()

# Oldest version first, whatever order they were found in.
set(_py3_sorted "")
foreach(_tag ${TIKKEL_PYTHON3_TAGS})
  string(REGEX REPLACE "^3\\.([0-9])$" "3.0\\1" _key "${TIKKEL_${_tag}_VERSION}")
  list(APPEND _py3_sorted "${_key}|${_tag}")
endforeach()
list(SORT _py3_sorted)
list(TRANSFORM _py3_sorted REPLACE "^[^|]*\\|" "")
set(TIKKEL_PYTHON3_TAGS ${_py3_sorted})
foreach(_tag ${TIKKEL_PYTHON3_TAGS})
  message(STATUS "Python ${TIKKEL_${_tag}_VERSION}: ${TIKKEL_${_tag}_EXECUTABLE} "
                 "(headers ${TIKKEL_${_tag}_INCLUDE_DIR})")
endforeach()

if(NOT TIKKEL_PYTHON3_TAGS AND NOT DEFINED PYTHON3_TRIED)
  list(JOIN _py3_tried "\n  " PYTHON3_TRIED)
  if(PYTHON3_TRIED STREQUAL "")
    if(_py3_searched)
      list(JOIN TIKKEL_PYENV_ROOTS ", " _roots_text)
      set(PYTHON3_TRIED "python3 on PATH, and versions/3.*/bin/python under ${_roots_text}: none found")
    else()
      set(PYTHON3_TRIED "nothing")
    endif()
  endif()
endif()
