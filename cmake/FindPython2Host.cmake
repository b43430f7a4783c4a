# Finds a Python 2 interpreter that really runs as 2.x, and its headers.
#
# Order: the PYTHON2 setting (cache variable or environment; PYTHON2=OFF
# builds for no Python 2), then python2.7 and python2 on PATH, then pyenv's
# 2.7 versions; a cross build (cmake/toolchains/) takes only what PYTHON2
# names. Shims that fail to run (as pyenv's do when no 2.x version is
# selected) are skipped.
#
# Sets PYTHON2_EXECUTABLE, PYTHON2_INCLUDE_DIR, PYTHON2_PLATLIB and
# PYTHON2_PLATLIB_RELATIVE, or leaves PYTHON2_EXECUTABLE empty and
# PYTHON2_TRIED naming what was tried: the top-level list decides whether
# a build without Python 2 goes on.

include(TikkelPython)

# Set by this file's earlier versions, which kept the interpreter in the
# cache.
unset(PYTHON2_EXECUTABLE CACHE)
unset(PYTHON2_INCLUDE_DIR CACHE)
set(PYTHON2_EXECUTABLE "")
set(PYTHON2_INCLUDE_DIR "")

tikkel_python_setting(PYTHON2 _py2_candidates)
if(_py2_candidates STREQUAL "OFF")
  set(_py2_candidates "")
  set(PYTHON2_TRIED "none: PYTHON2 is set to ${PYTHON2}$ENV{PYTHON2}")
elseif(_py2_candidates STREQUAL "" AND CMAKE_CROSSCOMPILING)
  # This machine's interpreters are not the target's.
  set(PYTHON2_TRIED "none: a cross build searches for no interpreter")
elseif(_py2_candidates STREQUAL "")
  foreach(_name python2.7 python2)
    find_program(_py2_found_${_name} ${_name})
    if(_py2_found_${_name})
      list(APPEND _py2_candidates "${_py2_found_${_name}}")
    endif()
  endforeach()
  tikkel_pyenv_pythons("2.7*" _pyenv_pythons)
  list(REVERSE _pyenv_pythons)  # the newest 2.7 first
  list(APPEND _py2_candidates ${_pyenv_pythons})
endif()

set(_py2_tried "")
foreach(_cand ${_py2_candidates})
  tikkel_probe_python("${_cand}" 2 _py2)
  if(_py2)
    set(PYTHON2_EXECUTABLE "${_py2_EXECUTABLE}")
    set(PYTHON2_INCLUDE_DIR "${_py2_INCLUDE_DIR}")
    set(PYTHON2_PLATLIB "${_py2_PLATLIB}")
    set(PYTHON2_PLATLIB_RELATIVE "${_py2_PLATLIB_RELATIVE}")
    break()
  endif()
  list(APPEND _py2_tried "${_py2_WHY}")
endforeach()

if(PYTHON2_EXECUTABLE)
  message(STATUS "Python 2: ${PYTHON2_EXECUTABLE} (headers ${PYTHON2_INCLUDE_DIR})")
elseif(NOT DEFINED PYTHON2_TRIED)
  list(JOIN _py2_tried "\n  " PYTHON2_TRIED)
  if(PYTHON2_TRIED STREQUAL "")
    list(JOIN TIKKEL_PYENV_ROOTS ", " _roots_text)
    set(PYTHON2_TRIED "python2.7 and python2 on PATH, and versions/2.7*/bin/python under ${_roots_text}: none found")
  endif()
endif()
