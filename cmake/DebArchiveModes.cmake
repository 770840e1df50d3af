# Run by cpack once it has built the .deb (CPACK_POST_BUILD_SCRIPTS): gives
# every member of the package's ar archive (debian-binary, control.tar.gz,
# data.tar.gz) the mode 100644, as dpkg-deb writes them. CPack copies a
# member's mode from the file it wrote for it, so the umask of the cpack run
# would otherwise show in the package, and builds of the same sources under
# umask 022 and 002 would differ.
#
# An ar archive starts with "!<arch>\n". Each member has a header of 60
# bytes: name (16), time (12), owner (6), group (6), mode (8), size (10) and
# "`\n"; its data follows, padded with a line feed to an even length.

set(wanted_mode "100644  ")
set(mode_file ${CPACK_TOPLEVEL_DIRECTORY}/ar-member-mode)
file(WRITE ${mode_file} "${wanted_mode}")

foreach(package IN LISTS CPACK_PACKAGE_FILES)
    if(NOT package MATCHES "\\.deb$")
        continue()
    endif()
    file(SIZE ${package} package_size)
    file(READ ${package} magic LIMIT 8)
    if(NOT magic STREQUAL "!<arch>\n")
        message(FATAL_ERROR "${package} is no ar archive")
    endif()
    set(offset 8)
    while(offset LESS package_size)
        file(READ ${package} header OFFSET ${offset} LIMIT 60)
        string(LENGTH "${header}" header_length)
        string(SUBSTRING "${header}" 58 2 header_end)
        if(NOT header_length EQUAL 60 OR NOT header_end STREQUAL "`\n")
            message(FATAL_ERROR "${package}: no ar member header at byte ${offset}")
        endif()
        string(SUBSTRING "${header}" 40 8 mode)
        string(SUBSTRING "${header}" 48 10 member_size)
        string(STRIP "${member_size}" member_size)
        if(NOT mode STREQUAL wanted_mode)
            math(EXPR mode_offset "${offset} + 40")
            execute_process(
                COMMAND dd of=${package} bs=1 seek=${mode_offset} conv=notrunc status=none
                INPUT_FILE ${mode_file}
                RESULT_VARIABLE dd_status
                ERROR_VARIABLE dd_errors)
            if(NOT dd_status EQUAL 0)
                message(FATAL_ERROR "could not set the mode of a member of ${package}: ${dd_errors}")
            endif()
        endif()
        math(EXPR offset "${offset} + 60 + ${member_size} + ${member_size} % 2")
    endwhile()
endforeach()
