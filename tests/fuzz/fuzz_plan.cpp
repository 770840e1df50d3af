// Fuzz target: state detection and the whole in-memory settings decision.
//
// The last four input bytes choose the switches, the random draws and the
// core count; the rest is the configuration text.
//
// Properties of state detection:
// - already_modified is set exactly when one of the three flags is;
// - a flag found in a text is found in any text that continues it, and
//   appending a block sets the flag of its state line.
// Properties of the decision:
// - an undo writes nothing when no state line is present, and otherwise the
//   text with characters deleted only;
// - a lottery without force on a text with a lotto record only restamps it,
//   a lost draw appends exactly one lotto record;
// - every other run writes a text that ends with the chosen profile's block
//   (core lines only when asked for and the board has more than one core),
//   in front of which stands the text as read (nothing to remove) or what the
//   removal leaves of it (the text with characters deleted), followed by an
//   "[all]" line exactly when a line appended to that text would not apply on
//   every board; the result shows that profile's state, and on every board
//   the firmware's settings in force are the profile's;
// - at most three draws; the written text is valid UTF-8.

#include "bootconfig/settings_apply.h"
#include "bootconfig/settings_block.h"
#include "bootconfig/settings_removal.h"
#include "common/debug_log.h"
#include "firmware_view.h"
#include "fuzz_support.h"

using namespace bootclock;
using namespace bootclock::fuzz;

namespace {

constexpr std::string_view timestamp = "20261215073000";

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

void check_state_detection(std::string_view text) {
    const ConfigState state = detect_state(text);
    FUZZ_CHECK(state.already_modified ==
               (state.standard_modified || state.extreme_modified || state.lotto_ran));

    const std::string longer =
        std::string(text) + compose_settings_block(Profile::extreme, timestamp, false);
    const ConfigState after = detect_state(longer);
    FUZZ_CHECK(after.extreme_modified && after.already_modified);
    FUZZ_CHECK(after.standard_modified || !state.standard_modified);
    FUZZ_CHECK(after.lotto_ran || !state.lotto_ran);
}

// What stands in front of the block: the text, and an "[all]" line on a line
// of its own when what follows the text would not apply on every board.
std::string with_all_line_if_needed(const std::string& text) {
    for (const testing::BoardModel& board : testing::board_models()) {
        if (!testing::end_applies(text, board)) {
            return text + (text.empty() || text.back() == '\n' ? "" : "\n") + "[all]";
        }
    }
    return text;
}

// The settings of the profile in force on every board.
bool profile_in_force_everywhere(std::string_view text, std::string_view block) {
    for (const testing::BoardModel& board : testing::board_models()) {
        const auto settings = testing::settings_in_force(text, board);
        for (const auto& [key, value] : testing::settings_in_force(block, board)) {
            const auto found = settings.find(key);
            if (found == settings.end() || found->second != value) {
                return false;
            }
        }
    }
    return true;
}

Switches switches_from(unsigned bits) {
    Switches s;
    s.undo = (bits & 1) != 0;
    s.extreme = (bits & 2) != 0;
    s.lotto = (bits & 4) != 0;
    s.force = (bits & 8) != 0;
    s.singlecore = (bits & 16) != 0;
    s.debug = (bits & 32) != 0;
    return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) {
        return -1;
    }
    set_debug_output(null_sink());
    const std::uint8_t* control = data + size - 4;
    const std::string text = config_text_from(as_bytes(data, size - 4));
    check_state_detection(text);

    const Switches s = switches_from(control[0]);
    const double draw_values[2] = {control[1] / 256.0, control[2] / 256.0};
    const int cores = control[3] % 3 == 0 ? 1 : control[3] % 3 == 1 ? 2 : 4;
    int draws = 0;
    ApplyHooks hooks;
    hooks.timestamp = [] { return std::string(timestamp); };
    hooks.draw = [&] {
        ++draws;
        // The single-core draws come first; the lotto's own draw reuses the
        // first value so that a hit there is as likely as anywhere.
        return draw_values[(draws - 1) % 2];
    };
    hooks.core_count = [cores] { return cores; };

    const ConfigState state = detect_state(text);
    const SettingsChange change = plan_settings_change(text, s, hooks);
    FUZZ_CHECK(draws <= 3);

    if (s.undo) {
        FUZZ_CHECK(draws == 0);
        FUZZ_CHECK(change.new_text.has_value() == state.already_modified);
        if (change.new_text) {
            FUZZ_CHECK(is_subsequence(*change.new_text, text));
        }
        return 0;
    }
    FUZZ_CHECK(change.new_text.has_value());
    const std::string& written = *change.new_text;
    FUZZ_CHECK(is_valid_utf8(written));

    if (s.lotto && !s.force && state.lotto_ran) {
        FUZZ_CHECK(written == update_lotto_timestamp(text, timestamp, false));
        return 0;
    }
    const std::string record = compose_lotto_record(timestamp);
    if (s.lotto && !s.force && written == text + record) {
        return 0; // a lost draw
    }

    const Profile profile = s.extreme ? Profile::extreme : Profile::standard;
    const std::string plain = compose_settings_block(profile, timestamp, false);
    const std::string with_core = compose_settings_block(profile, timestamp, true);
    const bool core_lines = ends_with(written, with_core);
    FUZZ_CHECK(core_lines || ends_with(written, plain));
    if (core_lines) {
        FUZZ_CHECK(cores > 1 && (s.singlecore || s.lotto));
    } else {
        FUZZ_CHECK(!s.singlecore || cores == 1);
    }
    const std::string& block = core_lines ? with_core : plain;
    const std::string_view front =
        std::string_view(written).substr(0, written.size() - block.size());
    const std::string base =
        state.already_modified ? remove_settings_from_config(text, false) : text;
    FUZZ_CHECK(is_subsequence(base, text));
    FUZZ_CHECK(front == with_all_line_if_needed(base));
    FUZZ_CHECK(profile_in_force_everywhere(written, block));
    const ConfigState after = detect_state(written);
    FUZZ_CHECK(s.extreme ? after.extreme_modified : after.standard_modified);
    return 0;
}
