# The parts of the build that need libraries beyond the compiler: the tests
# (BOOTCLOCK_BUILD_TESTS) and the benchmarks (BOOTCLOCK_BUILD_BENCH).
#
# bootclock_part_mode(OPTION RESULT) reads the option's value and sets RESULT
# to AUTO (build what is found, leave out the rest with a message), REQUIRED
# (a library that is missing stops the configure) or OFF. Any of CMake's
# usual truth values counts as ON or OFF; anything else stops the configure,
# naming the option and its value.
function(bootclock_part_mode option result)
    string(TOUPPER "${${option}}" value)
    if(value STREQUAL "AUTO")
        set(mode AUTO)
    elseif(value MATCHES "^(ON|YES|TRUE|Y|1)$")
        set(mode REQUIRED)
    elseif(value MATCHES "^(OFF|NO|FALSE|N|0)$")
        set(mode OFF)
    else()
        message(FATAL_ERROR "${option} is \"${${option}}\"; it takes AUTO, ON or OFF")
    endif()
    set(${result} ${mode} PARENT_SCOPE)
endfunction()

# bootclock_part_left_out(WHAT WHY HOW): the one line that says a part was
# left out, why, and how to get it.
function(bootclock_part_left_out what why how)
    message(STATUS "${what}: left out, ${why} (${how})")
endfunction()
