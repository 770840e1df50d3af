#pragma once

#include <string>
#include <string_view>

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

// Sets the switch of the settings that the argument names ("--undo",
// "--extreme", "--lotto", "--force", "--singlecore"): whether it named one.
// Both programs take these the same way; "--debug" is bootclock's own.
bool take_settings_switch(std::string_view arg, Switches& switches);

// "True" or "False", the way truth values appear in messages.
const char* format_flag(bool value);

// {'undo': False, 'extreme': True, ...} in the fixed switch order.
std::string format_switches(const Switches& switches);

} // namespace bootclock
