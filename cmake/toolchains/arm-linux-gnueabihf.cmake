# Cross build for arm-linux-gnueabihf with Debian's cross compiler (g++-arm-linux-gnueabihf).
# Programs of the build (unit tests, test discovery) run under user-mode
# emulation with the cross sysroot, so CTest works as on the build machine.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

set(BOOTCLOCK_CROSS_SYSROOT /usr/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH ${BOOTCLOCK_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Without qemu-user the build still works (the packages need no emulator);
# only the tests cannot run, which the test setup reports.
find_program(BOOTCLOCK_QEMU qemu-arm)
if(BOOTCLOCK_QEMU)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${BOOTCLOCK_QEMU} -L ${BOOTCLOCK_CROSS_SYSROOT})
endif()

# Architecture name of the Debian package.
set(BOOTCLOCK_DEB_ARCHITECTURE armhf)
