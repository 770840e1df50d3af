// Fuzz target: the planner's state, comparisons and plan over any text.
//
// The last four input bytes choose the switches, the random draws and the
// core count; the rest is the configuration text.
//
// Properties:
// - both comparisons hold of a text and itself, and a text that is the same
//   apart from timestamps holds the same lines the firmware reads;
// - texts with the same lines the firmware reads give every board the same
//   settings in force (the firmware model of the tests), state lines aside;
// - the plan's text is bootclock's decision with the same draws, `writes`
//   says whether it writes, `settings` is the firmware comparison, and where
//   no draw decides `changes` is the comparison apart from timestamps;
// - the same plan at another time is the same apart from timestamps;
// - the state's timestamp is a single line, and so is each of its lines, one
//   the firmware reads.

#include "bootconfig/config_comparison.h"
#include "bootconfig/settings_apply.h"
#include "bootconfig/settings_state.h"
#include "common/debug_log.h"
#include "firmware_view.h"
#include "fuzz_support.h"
#include "plan/config_plan.h"

#include <memory>

using namespace bootclock;
using namespace bootclock::fuzz;

namespace {

// The settings in force on every board, without the program's state line.
bool same_settings_everywhere(std::string_view a, std::string_view b) {
    for (const testing::BoardModel& board : testing::board_models()) {
        auto left = testing::settings_in_force(a, board);
        auto right = testing::settings_in_force(b, board);
        left.erase("mm_update");
        right.erase("mm_update");
        if (left != right) {
            return false;
        }
    }
    return true;
}

ApplyHooks hooks_at(std::string timestamp, const double (&values)[2], int cores) {
    auto draws = std::make_shared<int>(0);
    return {[timestamp] { return timestamp; }, [values, draws] { return values[(*draws)++ % 2]; },
            [cores] { return cores; }};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) {
        return -1;
    }
    set_debug_output(null_sink());
    const std::uint8_t* control = data + size - 4;
    const std::string text = config_text_from(as_bytes(data, size - 4));

    FUZZ_CHECK(same_apart_from_timestamps(text, text));
    FUZZ_CHECK(same_firmware_lines(text, text));
    const SettingsState state = read_settings_state(text);
    FUZZ_CHECK(!state.timestamp || state.timestamp->find('\n') == std::string_view::npos);
    for (const SettingLine& line : state.lines) {
        // One line the firmware reads, split at its first "=". A line
        // without one comes back as its name alone ("mm_update" is read by
        // the firmware, "mm_update=" is the state line).
        FUZZ_CHECK(line.name.find_first_of("=\n") == std::string_view::npos);
        FUZZ_CHECK(line.value.find('\n') == std::string_view::npos);
        FUZZ_CHECK(is_firmware_line(std::string(line.name) + "=" + std::string(line.value)) ||
                   (line.value.empty() && is_firmware_line(line.name)));
    }

    Switches s;
    s.undo = (control[0] & 1) != 0;
    s.extreme = (control[0] & 2) != 0;
    s.lotto = (control[0] & 4) != 0;
    s.force = (control[0] & 8) != 0;
    s.singlecore = (control[0] & 16) != 0;
    const double values[2] = {control[1] / 256.0, control[2] / 256.0};
    const int cores = control[3] % 3 == 0 ? 1 : control[3] % 3 == 1 ? 2 : 4;

    const ConfigPlan plan =
        plan_config(text, s, std::nullopt, hooks_at("20261215073000", values, cores));
    const SettingsChange change =
        plan_settings_change(text, s, hooks_at("20261215073000", values, cores));
    FUZZ_CHECK(plan.writes == change.new_text.has_value());
    FUZZ_CHECK(plan.after == change.new_text.value_or(text));
    FUZZ_CHECK(plan.settings == !same_firmware_lines(text, plan.after));
    const bool drawn = s.lotto && !s.force && !s.undo && !state.lotto;
    if (!drawn) {
        FUZZ_CHECK(plan.changes == !same_apart_from_timestamps(text, plan.after));
    }
    if (!plan.changes && !drawn) {
        FUZZ_CHECK(!plan.settings);
    }
    if (!plan.settings) {
        FUZZ_CHECK(same_settings_everywhere(text, plan.after));
    }

    const ConfigPlan later =
        plan_config(text, s, std::nullopt, hooks_at("20991231235959", values, cores));
    FUZZ_CHECK(same_apart_from_timestamps(plan.after, later.after));
    FUZZ_CHECK(plan.changes == later.changes && plan.settings == later.settings);
    return 0;
}
