# What the cross toolchain files share: Debian's cross compilers for
# <triplet> (apt-get install g++-<triplet>), building against a sysroot
# that holds the board's own libraries and Python headers, in Debian's
# multiarch layout (/usr/include/<triplet>, /usr/lib/<triplet>).
#
# The including file sets TIKKEL_CROSS_TRIPLET (aarch64-linux-gnu),
# TIKKEL_CROSS_PROCESSOR (aarch64), TIKKEL_CROSS_DEBIAN_ARCH (arm64) and
# TIKKEL_CROSS_QEMU (qemu-aarch64-static).
#
# The sysroot is CMAKE_SYSROOT where given (-DCMAKE_SYSROOT=...), else the
# one that tests/emulation/prepare_python.sh makes in the cache folder of
# the project's interpreters: $TIKKEL_PYTHONS, else tikkel-pythons in the
# user's cache folder ($XDG_CACHE_HOME, else ~/.cache), as
# debian12-<arch>/sysroot.
#
# The interpreter to build for must run as the board's (its include folder
# and extension suffix are read from it): PYTHON3 names it, e.g. the
# emulated one that prepare_python.sh prints. Nothing else is searched for
# in a cross build (see FindPython3Hosts.cmake).
#
# Where qemu's user-mode emulator is installed, the board's programs (the
# C++ tests, the interpreter's children) run under it:
# CMAKE_CROSSCOMPILING_EMULATOR, which ctest and GoogleTest's test
# discovery use.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${TIKKEL_CROSS_PROCESSOR})
set(CMAKE_C_COMPILER ${TIKKEL_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${TIKKEL_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${TIKKEL_CROSS_TRIPLET})

if(NOT CMAKE_SYSROOT)
  include("${CMAKE_CURRENT_LIST_DIR}/../PythonsCache.cmake")
  set(CMAKE_SYSROOT "${TIKKEL_PYTHONS_CACHE}/debian12-${TIKKEL_CROSS_DEBIAN_ARCH}/sysroot")
endif()
if(NOT IS_DIRECTORY "${CMAKE_SYSROOT}/usr/include/${TIKKEL_CROSS_TRIPLET}")
  message(FATAL_ERROR
    "${CMAKE_SYSROOT} is not a sysroot for ${TIKKEL_CROSS_TRIPLET} (it has no "
    "usr/include/${TIKKEL_CROSS_TRIPLET}). Make one with "
    "`bash tests/emulation/prepare_python.sh ${TIKKEL_CROSS_DEBIAN_ARCH}`, or name "
    "another with -DCMAKE_SYSROOT=...")
endif()

# Libraries, headers and packages (GoogleTest's) from the sysroot alone;
# programs (python, nm) from this machine.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(TIKKEL_CROSS_EMULATOR ${TIKKEL_CROSS_QEMU})
if(TIKKEL_CROSS_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${TIKKEL_CROSS_EMULATOR};-L;${CMAKE_SYSROOT}")
endif()
