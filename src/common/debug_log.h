#pragma once

#include <cstdio>
#include <string_view>

namespace bootclock {

// Writes "DEBUG: " + message + "\n" to the debug output when debug_mode is on;
// does nothing otherwise.
void debug_log(std::string_view message, bool debug_mode);

// Sends the debug lines to another stdio stream (tests); nullptr restores
// standard output. The lines take the same way there as to standard output.
void set_debug_output(std::FILE* sink);

} // namespace bootclock
