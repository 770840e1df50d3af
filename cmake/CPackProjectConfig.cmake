# Read by cpack before it builds a package (CPACK_PROJECT_CONFIG_FILE).

if(NOT CPACK_GENERATOR STREQUAL "DEB")
    return()
endif()

include(${CMAKE_CURRENT_LIST_DIR}/DebianDepends.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/SourceDateEpoch.cmake)
