# 64-bit ARM Linux: a Raspberry Pi 3, 4, 5 or Zero 2 W under a 64-bit
# Raspberry Pi OS (Debian 12, arm64). See debian-cross.cmake.
#
#   bash tests/emulation/prepare_python.sh arm64     (the sysroot, once)
#   cmake -S . -B build-arm64 \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake \
#         -DPYTHON3="$(bash tests/emulation/prepare_python.sh arm64)"
#   cmake --build build-arm64 -j
set(TIKKEL_CROSS_TRIPLET aarch64-linux-gnu)
set(TIKKEL_CROSS_PROCESSOR aarch64)
set(TIKKEL_CROSS_DEBIAN_ARCH arm64)
set(TIKKEL_CROSS_QEMU qemu-aarch64-static)
include("${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake")
