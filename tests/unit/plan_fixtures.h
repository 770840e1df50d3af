#pragma once

// The engine's configuration fixtures and texts written by the engine itself,
// for the planner's tests.

#include "bootconfig/settings_apply.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace bootclock::testing {

inline const std::vector<std::string>& config_fixture_names() {
    static const std::vector<std::string> names = {
        "config-rpios.txt",           "config-rpios-cm5-tail.txt",
        "config-legacy-pi4-tail.txt", "config-overclock-pi4-tail.txt",
        "config-pi3-tail.txt",        "config-edid-tail.txt",
        "config-none-tail.txt",
    };
    return names;
}

// The fixtures with arm_freq, over_voltage ... lines of their own after the
// end of the first [all] section (under [pi4], under [none]): an update's
// removal takes the block out line by line there, and these lines with it.
inline bool update_strips_lines(const std::string& name) {
    return name == "config-overclock-pi4-tail.txt" || name == "config-none-tail.txt";
}

// The same for a removal from the fixture's own text, which has no [all]
// line of the program's yet: also the fixture without any [all] whose
// [pi3] section sets core_freq.
inline bool removal_strips_lines(const std::string& name) {
    return update_strips_lines(name) || name == "config-pi3-tail.txt";
}

inline std::string config_fixture(const std::string& name) {
    return read_bytes(BOOTCLOCK_CONFIG_FIXTURES "/" + name);
}

// The hooks of a run at a fixed time on a board with the given core count,
// drawing the scripted values (a draw beyond them fails the test).
inline ApplyHooks fixed_run_hooks(const std::string& timestamp, std::deque<double>& draws,
                                  int cores = 4) {
    return {[timestamp] { return timestamp; }, scripted_draw(draws), [cores] { return cores; }};
}

// What bootclock writes over the text with the switches, at the given time,
// with the scripted draws.
inline std::string written_by_run(const std::string& text, const Switches& switches,
                                  const std::string& timestamp, std::deque<double> draws = {},
                                  int cores = 4) {
    const SettingsChange change =
        plan_settings_change(text, switches, fixed_run_hooks(timestamp, draws, cores));
    EXPECT_TRUE(draws.empty()) << "scripted draws left over";
    return change.new_text ? *change.new_text : text;
}

} // namespace bootclock::testing
