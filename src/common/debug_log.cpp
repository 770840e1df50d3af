#include "common/debug_log.h"

#include <cstdio>
#include <ostream>
#include <string>

namespace bootclock {

namespace {
// Standard output is written through stdio: the program needs no iostreams,
// which saves their set-up at every start.
std::ostream* debug_stream = nullptr;
} // namespace

void set_debug_output(std::ostream* stream) {
    debug_stream = stream;
}

void debug_log(std::string_view message, bool debug_mode) {
    if (!debug_mode) {
        return;
    }
    std::string line = "DEBUG: ";
    line += message;
    line += '\n';
    if (debug_stream != nullptr) {
        *debug_stream << line;
    } else {
        std::fwrite(line.data(), 1, line.size(), stdout);
    }
}

} // namespace bootclock
