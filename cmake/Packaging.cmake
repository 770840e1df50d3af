# Debian package of bootclock, built with CPack: `cpack` in a build directory
# (or the package-* workflow presets) writes bootclock_<version>_<arch>.deb.

set(BOOTCLOCK_PACKAGE_MAINTAINER
    "bootclock maintainers <maintainers@users.noreply.c-seed-b4ab1380.example>"
    CACHE STRING "Maintainer field of the Debian package")

# The Debian architecture of the binary. A native build asks dpkg; a cross
# toolchain file names it, since dpkg would answer with the build machine's.
if(NOT BOOTCLOCK_DEB_ARCHITECTURE)
    execute_process(COMMAND dpkg --print-architecture
                    OUTPUT_VARIABLE BOOTCLOCK_DEB_ARCHITECTURE
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME bootclock)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The bootclock authors")
set(CPACK_PACKAGE_CONTACT ${BOOTCLOCK_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${BOOTCLOCK_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${BOOTCLOCK_DEB_ARCHITECTURE})
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends is computed at packaging time from the binary's shared libraries,
# and so is the time stamp of the package's contents (SOURCE_DATE_EPOCH).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/CPackProjectConfig.cmake)
set(CPACK_BOOTCLOCK_SOURCE_DIR ${PROJECT_SOURCE_DIR})
# Modes that do not depend on the umask of the build: directories 755, the
# members of the .deb archive 644.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/StagingModes.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/DebArchiveModes.cmake)
set(CPACK_BOOTCLOCK_BINARIES ${PROJECT_BINARY_DIR}/bootclock ${PROJECT_BINARY_DIR}/bootclock-plan)
set(CPACK_BOOTCLOCK_SYSROOT ${BOOTCLOCK_CROSS_SYSROOT})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "underclock and undervolt a Raspberry Pi through config.txt")
# CPack puts the summary on the first line of the Description field and this
# text, the extended description, below it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Run as root on a Raspberry Pi, bootclock sets lower clock frequencies for
the processor, the graphics core, the core clock and the memory, and a
negative core-voltage offset, by adding a marked block of settings to the
firmware's boot configuration file config.txt. It offers a standard and an
extreme profile, a single-core mode and a lottery mode, replaces its block on
later runs and removes it with --undo. It remounts the boot partition
read-write around the edit and read-only afterwards, prints nothing unless
--debug is given, and reports through its exit status only.
.
Its planner, bootclock-plan, reports as JSON what earlier runs left in
config.txt and what a run with given switches would write, with bootclock's
own decision, and can write that text to another file of the boot directory
such as tryboot.txt.
.
The settings take effect at the next boot.")

include(CPack)
