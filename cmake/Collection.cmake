# The Ansible collection bootclock.rpi (the role bootclock), built with
# ansible-galaxy into ${BOOTCLOCK_PACKAGE_DIR}/bootclock-rpi-<version>.tar.gz.
#
#   collection_stage  copies the collection into
#                     <build>/collections/ansible_collections/bootclock/rpi:
#                     the role, the files of ansible/collection with galaxy.yml
#                     made from its template (the version is this project's),
#                     CHANGELOG.md from doc/changelog and LICENSE. The lint
#                     (scripts/lint.sh) and the build both take this copy.
#   collection        ansible-galaxy collection build of the staged copy.

set(BOOTCLOCK_PACKAGE_DIR ${PROJECT_BINARY_DIR}/packages
    CACHE PATH "Directory the collection's tarball is written to")
set(BOOTCLOCK_COLLECTION_DIR ${PROJECT_BINARY_DIR}/collections/ansible_collections/bootclock/rpi)
set(BOOTCLOCK_COLLECTION_TARBALL ${BOOTCLOCK_PACKAGE_DIR}/bootclock-rpi-${PROJECT_VERSION}.tar.gz)

file(GLOB_RECURSE bootclock_collection_sources CONFIGURE_DEPENDS
     ${PROJECT_SOURCE_DIR}/ansible/roles/bootclock/*
     ${PROJECT_SOURCE_DIR}/ansible/collection/*)
set(bootclock_collection_stamp ${PROJECT_BINARY_DIR}/collection-staged.stamp)

add_custom_command(
    OUTPUT ${bootclock_collection_stamp}
    COMMAND ${CMAKE_COMMAND}
            -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
            -DSTAGE_DIR=${BOOTCLOCK_COLLECTION_DIR}
            -DBOOTCLOCK_VERSION=${PROJECT_VERSION}
            -P ${CMAKE_CURRENT_LIST_DIR}/StageCollection.cmake
    COMMAND ${CMAKE_COMMAND} -E touch ${bootclock_collection_stamp}
    DEPENDS ${bootclock_collection_sources}
            ${PROJECT_SOURCE_DIR}/doc/changelog
            ${PROJECT_SOURCE_DIR}/LICENSE
            ${CMAKE_CURRENT_LIST_DIR}/StageCollection.cmake
    COMMENT "Staging the Ansible collection bootclock.rpi ${PROJECT_VERSION}"
    VERBATIM)
add_custom_target(collection_stage DEPENDS ${bootclock_collection_stamp})

find_program(BOOTCLOCK_ANSIBLE_GALAXY ansible-galaxy)
if(BOOTCLOCK_ANSIBLE_GALAXY)
    add_custom_command(
        OUTPUT ${BOOTCLOCK_COLLECTION_TARBALL}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${BOOTCLOCK_PACKAGE_DIR}
        COMMAND ${BOOTCLOCK_ANSIBLE_GALAXY} collection build --force
                --output-path ${BOOTCLOCK_PACKAGE_DIR} ${BOOTCLOCK_COLLECTION_DIR}
        DEPENDS ${bootclock_collection_stamp}
        COMMENT "Building ${BOOTCLOCK_COLLECTION_TARBALL}"
        VERBATIM)
else()
    add_custom_command(
        OUTPUT ${BOOTCLOCK_COLLECTION_TARBALL}
        COMMAND ${CMAKE_COMMAND} -E echo
                "ansible-galaxy not found: install Debian's ansible-core to build the collection"
        COMMAND ${CMAKE_COMMAND} -E false
        VERBATIM)
endif()
add_custom_target(collection ALL DEPENDS ${BOOTCLOCK_COLLECTION_TARBALL})
