#pragma once

#include <iosfwd>
#include <string_view>

namespace bootclock {

// Writes "DEBUG: " + message + "\n" to the debug output when debug_mode is on;
// does nothing otherwise.
void debug_log(std::string_view message, bool debug_mode);

// Redirects debug lines to a stream (tests); nullptr restores standard output.
void set_debug_output(std::ostream* stream);

} // namespace bootclock
