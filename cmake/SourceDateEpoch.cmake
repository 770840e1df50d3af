# Read by cpack (through CPackProjectConfig.cmake): the one time stamp of the
# Debian package. CPack's DEB generator gives every file, directory and
# archive member the time SOURCE_DATE_EPOCH names when the variable is set,
# so two builds of one commit give the same bytes.
#
# The time is, in order of preference: SOURCE_DATE_EPOCH from the
# environment (a packager's choice wins), the date of the last commit when
# the sources are a git checkout, the date of the last entry of
# doc/changelog (a copy of the sources without git). Only the log is read,
# so a checkout owned by another user than the one packaging is accepted.

if(DEFINED ENV{SOURCE_DATE_EPOCH})
    message(STATUS "package time stamp: SOURCE_DATE_EPOCH from the environment, $ENV{SOURCE_DATE_EPOCH}")
    return()
endif()

set(source_dir ${CPACK_BOOTCLOCK_SOURCE_DIR})
set(epoch)
set(origin)

find_program(BOOTCLOCK_GIT git)
if(BOOTCLOCK_GIT AND EXISTS ${source_dir}/.git)
    execute_process(
        COMMAND ${BOOTCLOCK_GIT} -c safe.directory=${source_dir} -C ${source_dir} log -1 --format=%ct
        OUTPUT_VARIABLE epoch
        ERROR_VARIABLE git_errors
        RESULT_VARIABLE git_status
        OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(git_status EQUAL 0 AND epoch MATCHES "^[0-9]+$")
        set(origin "date of the last commit")
    else()
        set(epoch)
        message(STATUS "git gives no commit date for ${source_dir}: ${git_errors}")
    endif()
endif()

if(NOT epoch)
    execute_process(
        COMMAND dpkg-parsechangelog --file ${source_dir}/doc/changelog --show-field Timestamp
        OUTPUT_VARIABLE epoch
        ERROR_VARIABLE changelog_errors
        RESULT_VARIABLE changelog_status
        OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(changelog_status EQUAL 0 AND epoch MATCHES "^[0-9]+$")
        set(origin "date of the last entry of doc/changelog")
    else()
        message(FATAL_ERROR
            "No time stamp for the package: ${source_dir} is no git checkout and "
            "dpkg-parsechangelog could not read ${source_dir}/doc/changelog "
            "(${changelog_errors}); set SOURCE_DATE_EPOCH")
    endif()
endif()

set(ENV{SOURCE_DATE_EPOCH} ${epoch})
message(STATUS "package time stamp: ${origin}, ${epoch}")
