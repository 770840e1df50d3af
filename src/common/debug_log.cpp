#include "common/debug_log.h"

#include <iostream>

namespace bootclock {

namespace {
std::ostream* debug_stream = nullptr;
}

std::ostream& debug_output() {
    return debug_stream != nullptr ? *debug_stream : std::cout;
}

void set_debug_output(std::ostream* stream) {
    debug_stream = stream;
}

void debug_log(std::string_view message, bool debug_mode) {
    if (!debug_mode) {
        return;
    }
    std::ostream& out = debug_output();
    out << "DEBUG: " << message << '\n';
}

} // namespace bootclock
