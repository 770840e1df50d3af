# Read by cpack (through CPackProjectConfig.cmake): computes the Depends field
# of the Debian package from the shared libraries the bootclock binaries need.
#
# CPack's own dpkg-shlibdeps call cannot see a cross build's libraries, which
# live in the cross compiler's sysroot (/usr/<triplet>/lib), so the call is
# made here with that directory added. The sysroot's libraries belong to the
# build machine's cross packages (libc6-arm64-cross, ...), whose shlibs and
# symbols files name either the board's package with an architecture
# qualifier (libc6:arm64) or the cross package itself (libgcc-s1-arm64-cross);
# both are turned into the board's package names (libc6, libgcc-s1).

if(NOT CPACK_GENERATOR STREQUAL "DEB")
    return()
endif()

set(binaries ${CPACK_BOOTCLOCK_BINARIES})
foreach(binary IN LISTS binaries)
    if(NOT EXISTS ${binary})
        message(FATAL_ERROR "binary ${binary} not found; build the project before packaging")
    endif()
endforeach()

set(work_dir ${CPACK_TOPLEVEL_DIRECTORY}/shlibdeps)
if(NOT CPACK_TOPLEVEL_DIRECTORY)
    set(work_dir ${CPACK_PACKAGE_DIRECTORY}/_CPack_Packages/shlibdeps)
endif()
file(MAKE_DIRECTORY ${work_dir}/debian)
file(TOUCH ${work_dir}/debian/control)

set(library_dirs)
if(CPACK_BOOTCLOCK_SYSROOT)
    list(APPEND library_dirs -l${CPACK_BOOTCLOCK_SYSROOT}/lib)
endif()

execute_process(
    COMMAND dpkg-shlibdeps -O ${library_dirs} ${binaries}
    WORKING_DIRECTORY ${work_dir}
    OUTPUT_VARIABLE shlibdeps_output
    ERROR_VARIABLE shlibdeps_errors
    RESULT_VARIABLE shlibdeps_status
    OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT shlibdeps_status EQUAL 0)
    message(FATAL_ERROR "dpkg-shlibdeps failed on ${binaries}:\n${shlibdeps_errors}")
endif()

# The output is one line "shlibs:Depends=<list>", empty for a static binary.
string(REPLACE "shlibs:Depends=" "" depends "${shlibdeps_output}")
set(arch ${CPACK_DEBIAN_PACKAGE_ARCHITECTURE})
string(REPLACE ":${arch}" "" depends "${depends}")
string(REPLACE "-${arch}-cross" "" depends "${depends}")
string(STRIP "${depends}" depends)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${depends}")
message(STATUS "bootclock package for ${arch} depends on: ${depends}")
