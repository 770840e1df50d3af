# Cross build for aarch64-linux-gnu with Debian's cross compiler
# (g++-aarch64-linux-gnu); the build's programs run under qemu-aarch64.
include(${CMAKE_CURRENT_LIST_DIR}/../DebianCross.cmake)
bootclock_debian_cross(aarch64 aarch64-linux-gnu qemu-aarch64)

# Architecture name of the Debian package.
set(BOOTCLOCK_DEB_ARCHITECTURE arm64)
