# Cross build for aarch64-linux-gnu with Debian's cross compiler (g++-aarch64-linux-gnu).
# Programs of the build (unit tests, test discovery) run under user-mode
# emulation with the cross sysroot, so CTest works as on the build machine.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

set(BOOTCLOCK_CROSS_SYSROOT /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH ${BOOTCLOCK_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Without qemu-user the build still works (the packages need no emulator);
# only the tests cannot run, which the test setup reports.
find_program(BOOTCLOCK_QEMU qemu-aarch64)
if(BOOTCLOCK_QEMU)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${BOOTCLOCK_QEMU} -L ${BOOTCLOCK_CROSS_SYSROOT})
endif()

# Architecture name of the Debian package.
set(BOOTCLOCK_DEB_ARCHITECTURE arm64)
