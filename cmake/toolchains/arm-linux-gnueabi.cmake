# Cross build for the 32-bit boards with Debian's armel cross compiler
# (g++-arm-linux-gnueabi), linked statically, packaged as armhf and, for
# Debian's armel port, as armel.
#
# Every 32-bit Raspberry Pi system is armhf, the ARMv6 Pi 1, Zero and Zero W
# included. Debian's armhf cross compiler targets ARMv7 with Thumb-2, and so
# do its start files and libgcc, which the ARM1176 of those boards cannot
# run ("Illegal instruction" before main). The armel compiler, its C library
# and its C++ library are ARMv5TE, ARM and Thumb-1 code, which every 32-bit
# board runs. Their float ABI (soft) is not the armhf system's (hard), so the
# binary cannot use the board's libraries: it is linked statically and then
# needs nothing but the kernel.
#
# Programs of the build (unit tests, test discovery) run under user-mode
# emulation with the cross sysroot, so CTest works as on the build machine.
# qemu-arm's processor is chosen with QEMU_CPU (the test presets name one).
include(${CMAKE_CURRENT_LIST_DIR}/../DebianCross.cmake)
bootclock_debian_cross(arm arm-linux-gnueabi qemu-arm)

# Always static: a dynamically linked armel binary would need armel's
# dynamic loader and libraries, which an armhf system lacks. A normal
# variable takes the place of the BOOTCLOCK_STATIC option (policy CMP0077),
# so no cache setting can turn it off.
set(BOOTCLOCK_STATIC ON)

# Architecture name of the Debian package: the systems it is for. armhf
# unless the build says otherwise: Debian's armhf port needs ARMv7, so Debian
# on a Pi 1 or Zero is armel, and the package-armel preset packages the same
# binary under that name.
if(NOT BOOTCLOCK_DEB_ARCHITECTURE)
    set(BOOTCLOCK_DEB_ARCHITECTURE armhf)
endif()
