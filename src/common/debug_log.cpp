#include "common/debug_log.h"

#include <string>

namespace bootclock {

namespace {
// Where the debug lines go; nullptr stands for standard output. They are
// written through stdio: the program needs no iostreams, which saves their
// set-up at every start.
std::FILE* debug_sink = nullptr;
} // namespace

void set_debug_output(std::FILE* sink) {
    debug_sink = sink;
}

void debug_log(std::string_view message, bool debug_mode) {
    if (!debug_mode) {
        return;
    }
    std::string line = "DEBUG: ";
    line += message;
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), debug_sink != nullptr ? debug_sink : stdout);
}

} // namespace bootclock
