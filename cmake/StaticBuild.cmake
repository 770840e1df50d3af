# BOOTCLOCK_STATIC: link bootclock and bootclock-plan fully statically (C and
# C++ runtime included), so that each file can be copied to a board and run
# there whatever its libraries. The amd64 and arm64 Debian packages are built
# without it; the armel toolchain of the armhf and armel packages turns it on
# for good (cmake/toolchains/arm-linux-gnueabi.cmake).

option(BOOTCLOCK_STATIC "Link the bootclock binaries statically" OFF)
if(BOOTCLOCK_STATIC)
    target_link_options(bootclock PRIVATE -static)
    target_link_options(bootclock-plan PRIVATE -static)
endif()
