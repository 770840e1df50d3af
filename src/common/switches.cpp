/*
 * Turns settings arguments into Switches fields and a Switches value into one line of message
 * text.
 */
#include "common/switches.h"

namespace bootclock {

bool take_settings_switch(std::string_view arg, Switches& s) {
    if (arg == "--undo") {
        s.undo = true;
    } else if (arg == "--extreme") {
        s.extreme = true;
    } else if (arg == "--lotto") {
        s.lotto = true;
    } else if (arg == "--force") {
        s.force = true;
    } else if (arg == "--singlecore") {
        s.singlecore = true;
    } else {
        // The argument is left for the caller to handle or reject; --debug ends up here too.
        return false;
    }
    return true;
}

const char* format_flag(bool value) {
    return value ? "True" : "False";
}

std::string format_switches(const Switches& s) {
    const std::pair<const char*, bool> entries[] = {
        {"undo", s.undo},   {"extreme", s.extreme},       {"lotto", s.lotto},
        {"force", s.force}, {"singlecore", s.singlecore}, {"debug", s.debug},
    };
    std::string out = "{";
    bool first = true;
    // The separator goes before every entry but the first, so none trails: {'undo': False,
    // 'extreme': True, 'lotto': False, ...}.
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
