# GoogleTest for a cross build.
#
# The build machine's libgtest is built for the build machine's architecture,
# so a cross build compiles GoogleTest from the sources of Debian's
# `googletest` package with the cross compiler instead. Only the libraries the
# tests link are built (EXCLUDE_FROM_ALL). The targets get the names that
# find_package(GTest) gives, so the test definitions stay the same.

# With BOOTCLOCK_BUILD_TESTS=AUTO a missing piece leaves the GoogleTest cases
# out (tests/CMakeLists.txt says so); with ON it stops the configure.
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
    if(NOT bootclock_tests_required)
        message(STATUS "GoogleTest for the cross build: no user-mode emulator to run its tests")
        return()
    endif()
    message(FATAL_ERROR
        "The tests of a cross build run under user-mode emulation: install qemu-user, "
        "or configure with -DBOOTCLOCK_BUILD_TESTS=OFF")
endif()

set(BOOTCLOCK_GOOGLETEST_SOURCE_DIR /usr/src/googletest
    CACHE PATH "GoogleTest sources used by cross builds")
if(NOT EXISTS ${BOOTCLOCK_GOOGLETEST_SOURCE_DIR}/CMakeLists.txt)
    if(NOT bootclock_tests_required)
        message(STATUS "GoogleTest for the cross build: no sources in ${BOOTCLOCK_GOOGLETEST_SOURCE_DIR}")
        return()
    endif()
    message(FATAL_ERROR
        "GoogleTest sources not found in ${BOOTCLOCK_GOOGLETEST_SOURCE_DIR}; "
        "install Debian's googletest package or set BOOTCLOCK_GOOGLETEST_SOURCE_DIR")
endif()

set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(${BOOTCLOCK_GOOGLETEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

foreach(lib gtest gtest_main gmock gmock_main)
    if(NOT TARGET GTest::${lib})
        add_library(GTest::${lib} ALIAS ${lib})
    endif()
endforeach()
