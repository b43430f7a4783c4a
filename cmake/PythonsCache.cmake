# TIKKEL_PYTHONS_CACHE: the folder where the interpreters that the shared
# scripts make are kept (build.sh's CPython builds, debian.sh's unpacked
# Debian packages, tests/emulation/prepare_python.sh's sysroots). As those
# scripts find it: $TIKKEL_PYTHONS, else tikkel-pythons in the user's cache
# folder ($XDG_CACHE_HOME, else ~/.cache). Read by the build and by the
# cross toolchain files alike.
if(DEFINED ENV{TIKKEL_PYTHONS} AND NOT "$ENV{TIKKEL_PYTHONS}" STREQUAL "")
  set(TIKKEL_PYTHONS_CACHE "$ENV{TIKKEL_PYTHONS}")
elseif(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(TIKKEL_PYTHONS_CACHE "$ENV{XDG_CACHE_HOME}/tikkel-pythons")
else()
  set(TIKKEL_PYTHONS_CACHE "$ENV{HOME}/.cache/tikkel-pythons")
endif()
