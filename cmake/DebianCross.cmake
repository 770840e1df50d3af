# Included by the toolchain files in cmake/toolchains: a cross build with
# Debian's cross compiler for a GNU triplet, whose libraries, headers and
# packages come from the cross sysroot /usr/TRIPLET alone. Programs of the
# build (unit tests, test discovery) run under user-mode emulation with that
# sysroot, so CTest works as on the build machine.
#
#   bootclock_debian_cross(PROCESSOR TRIPLET QEMU)
#
# A macro: what it sets belongs to the toolchain file.
macro(bootclock_debian_cross processor triplet qemu)
    set(CMAKE_SYSTEM_NAME Linux)
    set(CMAKE_SYSTEM_PROCESSOR ${processor})

    set(CMAKE_C_COMPILER ${triplet}-gcc)
    set(CMAKE_CXX_COMPILER ${triplet}-g++)

    set(BOOTCLOCK_CROSS_SYSROOT /usr/${triplet})
    set(CMAKE_FIND_ROOT_PATH ${BOOTCLOCK_CROSS_SYSROOT})
    set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
    set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
    set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
    set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

    # Without qemu-user the build still works (the packages need no emulator);
    # only the tests cannot run, which the test setup reports.
    find_program(BOOTCLOCK_QEMU ${qemu})
    if(BOOTCLOCK_QEMU)
        set(CMAKE_CROSSCOMPILING_EMULATOR ${BOOTCLOCK_QEMU} -L ${BOOTCLOCK_CROSS_SYSROOT})
    endif()
endmacro()
