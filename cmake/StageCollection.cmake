# cmake -DSOURCE_DIR=... -DSTAGE_DIR=... -DBOOTCLOCK_VERSION=... -P StageCollection.cmake
#
# A fresh copy of the Ansible collection bootclock.rpi in STAGE_DIR, as
# ansible-galaxy builds it: ansible/collection's files (galaxy.yml made from
# galaxy.yml.in with BOOTCLOCK_VERSION), the role ansible/roles/bootclock,
# LICENSE, and CHANGELOG.md, which carries doc/changelog, the package's
# changelog (the collection's version is the package's). Editor and patch
# leftovers are not copied.

foreach(var SOURCE_DIR STAGE_DIR BOOTCLOCK_VERSION)
    if(NOT ${var})
        message(FATAL_ERROR "StageCollection.cmake needs -D${var}=...")
    endif()
endforeach()

set(litter PATTERN "*~" EXCLUDE PATTERN "*.orig" EXCLUDE PATTERN "*.rej" EXCLUDE
           PATTERN "*.swp" EXCLUDE PATTERN "__pycache__" EXCLUDE)

file(REMOVE_RECURSE ${STAGE_DIR})
file(MAKE_DIRECTORY ${STAGE_DIR}/roles)
file(COPY ${SOURCE_DIR}/ansible/collection/ DESTINATION ${STAGE_DIR}
     PATTERN "galaxy.yml.in" EXCLUDE ${litter})
configure_file(${SOURCE_DIR}/ansible/collection/galaxy.yml.in ${STAGE_DIR}/galaxy.yml @ONLY)
file(COPY ${SOURCE_DIR}/ansible/roles/bootclock DESTINATION ${STAGE_DIR}/roles ${litter})
file(COPY ${SOURCE_DIR}/LICENSE DESTINATION ${STAGE_DIR})

file(READ ${SOURCE_DIR}/doc/changelog changelog)
file(WRITE ${STAGE_DIR}/CHANGELOG.md
     "# Changes\n\n"
     "The collection bootclock.rpi takes the version of the bootclock package it\n"
     "installs; its changes are in the package's changelog:\n\n"
     "```text\n${changelog}```\n")
