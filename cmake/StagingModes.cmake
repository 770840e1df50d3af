# Run by cpack once the files are installed in its staging directory and
# before it builds the package (CPACK_PRE_BUILD_SCRIPTS): every directory
# gets the mode CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS names (755).
# CMake creates install directories with that mode less the umask, so a
# package built under umask 077 would otherwise hold directories that only
# root can enter, and one built under umask 002 group-writable ones.

file(GLOB_RECURSE entries LIST_DIRECTORIES true ${CPACK_TEMPORARY_DIRECTORY}/*)
foreach(entry IN LISTS entries)
    if(IS_DIRECTORY ${entry} AND NOT IS_SYMLINK ${entry})
        file(CHMOD ${entry} PERMISSIONS ${CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})
    endif()
endforeach()
