# 32-bit ARM Linux, hard-float: Debian 12's armhf (ARMv7 and later: a
# Raspberry Pi 2, 3, 4, 5 or Zero 2 W under a 32-bit OS). Debian's compiler
# builds for ARMv7; the 32-bit Raspberry Pi OS is built for ARMv6 (the
# Pi 1 and Zero as well), so a module for those is built on the board
# itself. See debian-cross.cmake.
#
#   bash tests/emulation/prepare_python.sh armhf     (the sysroot, once)
#   cmake -S . -B build-armhf \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm-linux-gnueabihf.cmake \
#         -DPYTHON3="$(bash tests/emulation/prepare_python.sh armhf)"
#   cmake --build build-armhf -j
set(TIKKEL_CROSS_TRIPLET arm-linux-gnueabihf)
set(TIKKEL_CROSS_PROCESSOR armv7l)
set(TIKKEL_CROSS_DEBIAN_ARCH armhf)
set(TIKKEL_CROSS_QEMU qemu-arm-static)
include("${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake")
