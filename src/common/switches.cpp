/*
 * Builds the text of a set of switches from a table of name and value pairs, quoting each name and
 * separating the entries with a comma and a space.
 */
#include "common/switches.h"

namespace bootclock {

const char* format_flag(bool value) {
    return value ? "True" : "False";
}

std::string format_switches(const Switches& s) {
    // A switch shows up in the text only if it has a row here.
    const std::pair<const char*, bool> entries[] = {
        {"undo", s.undo},   {"extreme", s.extreme},       {"lotto", s.lotto},
        {"force", s.force}, {"singlecore", s.singlecore}, {"debug", s.debug},
    };
    std::string out = "{";
    bool first = true;
    for (const auto& [name, value] : entries) {
        if (!first) {
            out += ", ";
        }
        first = false;
        out += '\'';
        out += name;
        out += "': ";
        out += format_flag(value);
    }
    out += '}';
    return out;
}

} // namespace bootclock
