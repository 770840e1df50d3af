# What `cmake --install` puts on a system: the programs in sbin (bootclock
# and its planner bootclock-plan are administrators' tools), their manual
# pages, their bash completions and the documentation files a Debian package
# carries: the firmware settings page and the recovery steps of a board that
# does not come back (and, for static binaries, their lintian overrides).

include(GNUInstallDirs)

set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# Manual pages, changelogs and documentation larger than 4 KiB are installed
# compressed, as Debian does; gzip -n keeps the name and time stamp out, so
# the output is reproducible.
function(bootclock_gzip_file input output)
    add_custom_command(
        OUTPUT ${output}
        COMMAND sh -c "gzip -9nc \"$1\" > \"$2\"" sh ${input} ${output}
        DEPENDS ${input}
        COMMENT "Compressing ${input}"
        VERBATIM)
endfunction()

set(bootclock_manpage_gz ${PROJECT_BINARY_DIR}/bootclock.8.gz)
set(bootclock_plan_manpage_gz ${PROJECT_BINARY_DIR}/bootclock-plan.8.gz)
set(bootclock_changelog_gz ${PROJECT_BINARY_DIR}/changelog.gz)
set(bootclock_firmware_settings_gz ${PROJECT_BINARY_DIR}/firmware-settings.md.gz)
set(bootclock_recovery_gz ${PROJECT_BINARY_DIR}/recovery.md.gz)
bootclock_gzip_file(${PROJECT_SOURCE_DIR}/doc/bootclock.8 ${bootclock_manpage_gz})
bootclock_gzip_file(${PROJECT_SOURCE_DIR}/doc/bootclock-plan.8 ${bootclock_plan_manpage_gz})
bootclock_gzip_file(${PROJECT_SOURCE_DIR}/doc/changelog ${bootclock_changelog_gz})
bootclock_gzip_file(${PROJECT_SOURCE_DIR}/docs/firmware-settings.md ${bootclock_firmware_settings_gz})
bootclock_gzip_file(${PROJECT_SOURCE_DIR}/docs/recovery.md ${bootclock_recovery_gz})
add_custom_target(bootclock_docs ALL
    DEPENDS ${bootclock_manpage_gz} ${bootclock_plan_manpage_gz} ${bootclock_changelog_gz}
            ${bootclock_firmware_settings_gz} ${bootclock_recovery_gz})

install(TARGETS bootclock bootclock-plan RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(FILES ${bootclock_manpage_gz} ${bootclock_plan_manpage_gz}
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${PROJECT_SOURCE_DIR}/completion/bootclock.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME bootclock)
install(FILES ${PROJECT_SOURCE_DIR}/completion/bootclock-plan.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME bootclock-plan)
install(FILES ${PROJECT_SOURCE_DIR}/doc/copyright ${bootclock_changelog_gz}
              ${bootclock_firmware_settings_gz} ${bootclock_recovery_gz}
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# A static binary is one on purpose; lintian is told so, and why.
if(BOOTCLOCK_STATIC)
    install(FILES ${PROJECT_SOURCE_DIR}/doc/lintian-overrides
            DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
            RENAME bootclock)
endif()
