# Finds a Python 2 interpreter that really runs as 2.x, and its headers.
#
# Order: the PYTHON2 setting (cache variable or environment), then python2.7
# and python2 on PATH, then pyenv's 2.7 versions. Shims that fail to run (as
# pyenv's do when no 2.x version is selected) are skipped.
#
# Sets PYTHON2_EXECUTABLE and PYTHON2_INCLUDE_DIR, or stops with an error
# naming every candidate that was tried.

set(_py2_candidates "")
if(PYTHON2)
  list(APPEND _py2_candidates "${PYTHON2}")
elseif(DEFINED ENV{PYTHON2} AND NOT "$ENV{PYTHON2}" STREQUAL "")
  list(APPEND _py2_candidates "$ENV{PYTHON2}")
else()
  foreach(_name python2.7 python2)
    find_program(_py2_found_${_name} ${_name})
    if(_py2_found_${_name})
      list(APPEND _py2_candidates "${_py2_found_${_name}}")
    endif()
  endforeach()
  set(_pyenv_roots "")
  if(DEFINED ENV{PYENV_ROOT})
    list(APPEND _pyenv_roots "$ENV{PYENV_ROOT}")
  endif()
  list(APPEND _pyenv_roots "$ENV{HOME}/.pyenv")
  foreach(_root ${_pyenv_roots})
    file(GLOB _pyenv_pythons "${_root}/versions/2.7*/bin/python")
    list(SORT _pyenv_pythons)
    list(REVERSE _pyenv_pythons)
    list(APPEND _py2_candidates ${_pyenv_pythons})
  endforeach()
endif()

set(_py2_tried "")
foreach(_cand ${_py2_candidates})
  execute_process(
    COMMAND "${_cand}" -c
      "import sys; assert sys.version_info[0] == 2; import sysconfig; sys.stdout.write(sysconfig.get_paths()['include'])"
    RESULT_VARIABLE _rc OUTPUT_VARIABLE _inc ERROR_QUIET)
  if(_rc EQUAL 0 AND EXISTS "${_inc}/Python.h")
    set(PYTHON2_EXECUTABLE "${_cand}" CACHE FILEPATH "Python 2 interpreter" FORCE)
    set(PYTHON2_INCLUDE_DIR "${_inc}" CACHE PATH "Python 2 headers" FORCE)
    break()
  elseif(_rc EQUAL 0)
    list(APPEND _py2_tried "${_cand} (runs as 2.x, but has no Python.h in ${_inc})")
  else()
    list(APPEND _py2_tried "${_cand} (does not run as Python 2)")
  endif()
endforeach()

if(NOT PYTHON2_EXECUTABLE OR NOT PYTHON2_INCLUDE_DIR)
  list(JOIN _py2_tried "\n  " _tried_text)
  if(_tried_text STREQUAL "")
    list(JOIN _pyenv_roots ", " _roots_text)
    set(_tried_text "python2.7 and python2 on PATH, and versions/2.7*/bin/python under ${_roots_text}: none found")
  endif()
  message(FATAL_ERROR
    "No Python 2 interpreter with headers was found. Tried:\n  ${_tried_text}\n"
    "Set PYTHON2=/path/to/python2.7 (cmake -DPYTHON2=... or the environment).")
endif()
message(STATUS "Python 2: ${PYTHON2_EXECUTABLE} (headers ${PYTHON2_INCLUDE_DIR})")
