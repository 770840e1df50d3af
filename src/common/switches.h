#pragma once

#include <string>

namespace bootclock {

// The six command-line switches, all off unless given.
struct Switches {
    bool undo = false;
    bool extreme = false;
    bool lotto = false;
    bool force = false;
    bool singlecore = false;
    bool debug = false;
};

// "True" or "False", the way truth values appear in messages.
const char* format_flag(bool value);

// {'undo': False, 'extreme': True, ...} in the fixed switch order.
std::string format_switches(const Switches& switches);

} // namespace bootclock
