// What the firmware applies after bootclock's runs, on every board model, for
// configuration files shaped like the ones boards ship: the settings in force
// are the profile's after every kind of run, and none of them after an undo.

#include "bootconfig/settings_apply.h"
#include "bootconfig/settings_block.h"
#include "firmware_view.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace bootclock {
namespace {

using testing::board_models;
using testing::BoardModel;
using testing::end_applies;
using testing::read_bytes;
using testing::settings_in_force;
using testing::value_in_force;

const std::vector<std::string> clock_keys = {"arm_freq", "gpu_freq", "core_freq", "sdram_freq",
                                             "over_voltage"};

std::map<std::string, std::string> profile_values(Profile profile) {
    if (profile == Profile::extreme) {
        return {{"arm_freq", "400"},
                {"gpu_freq", "150"},
                {"core_freq", "150"},
                {"sdram_freq", "250"},
                {"over_voltage", "-4"}};
    }
    return {{"arm_freq", "500"},
            {"gpu_freq", "175"},
            {"core_freq", "175"},
            {"sdram_freq", "275"},
            {"over_voltage", "-3"}};
}

std::string fixture(const std::string& name) {
    return read_bytes(BOOTCLOCK_CONFIG_FIXTURES "/" + name);
}

std::set<std::string> all_board_names() {
    std::set<std::string> names;
    for (const BoardModel& board : board_models()) {
        names.insert(board.name);
    }
    return names;
}

// The fixtures, and the boards on which a settings block appended straight
// after the file's text would be in force.
struct Fixture {
    std::string name;
    std::set<std::string> boards_without_all_line;
};

const std::vector<Fixture>& fixtures() {
    static const std::vector<Fixture> list = {
        {"config-rpios.txt", all_board_names()},                    // [cm4], [cm5], then [all]
        {"config-rpios-cm5-tail.txt", {"cm5"}},                     // its last [all] deleted
        {"config-legacy-pi4-tail.txt", {"pi4", "pi400", "cm4"}},    // ends in [pi4], no [all]
        {"config-overclock-pi4-tail.txt", {"pi4", "pi400", "cm4"}}, // [all], [pi3], [pi4]
        {"config-pi3-tail.txt", {"pi3", "pi3+"}},                   // [pi4], then [pi3]
        {"config-edid-tail.txt", {}}, // an [EDID=...] tail without a final line feed
        {"config-none-tail.txt", {}}, // parked settings under [none]
    };
    return list;
}

std::set<std::string> boards_with_profile(const std::string& text, Profile profile) {
    std::set<std::string> boards;
    for (const BoardModel& board : board_models()) {
        const auto settings = settings_in_force(text, board);
        bool all = true;
        for (const auto& [key, value] : profile_values(profile)) {
            const auto found = settings.find(key);
            all = all && found != settings.end() && found->second == value;
        }
        if (all) {
            boards.insert(board.name);
        }
    }
    return boards;
}

// The fault the "[all]" line mends, as the evaluator sees it: a block
// appended under the file's last filter takes effect only where it matches.
TEST(FirmwareView, BlockAppendedUnderAFilterMissesBoards) {
    const std::string block = compose_settings_block(Profile::standard, "20260102030405", false);
    for (const Fixture& f : fixtures()) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(boards_with_profile(fixture(f.name) + block, Profile::standard),
                  f.boards_without_all_line);
    }
}

// The evaluator's own rules, on small texts.
TEST(FirmwareView, FiltersInForce) {
    struct Case {
        std::string text;
        std::string board;
        std::optional<std::string> value; // of the key "k"
    };
    const Case cases[] = {
        {"k=1\n", "pi1", "1"},
        {"k=1\nk=2\n", "pi5", "2"},
        {"  k = 3 \t\n#k=4\n", "pi2", "3"},
        {"k=1\n[pi4]\nk=2\n", "pi4", "2"},
        {"k=1\n[pi4]\nk=2\n", "pi400", "2"},
        {"k=1\n[pi4]\nk=2\n", "cm4", "2"},
        {"k=1\n[pi4]\nk=2\n", "pi3", "1"},
        {"[pi400]\nk=2\n", "pi4", std::nullopt},
        {"[pi0w]\nk=2\n", "pi02", "2"},
        {"[pi0w]\nk=2\n", "pi0", std::nullopt},
        {"[pi3+]\nk=2\n", "pi3+", "2"},
        {"[pi3]\nk=2\n", "pi3+", "2"},
        {"[pi5]\nk=2\n[pi500]\nk=3\n", "pi500", "3"},
        {"[pi5]\nk=2\n[pi500]\nk=3\n", "cm5", "2"},
        // A later model filter replaces the earlier one.
        {"[pi3]\n[pi4]\nk=2\n", "pi4", "2"},
        // Any other filter never matches and stays until [all].
        {"[EDID=DEL-DELL_U2422H]\nk=2\n", "pi4", std::nullopt},
        {"[EDID=DEL-DELL_U2422H]\n[pi4]\nk=2\n", "pi4", std::nullopt},
        {"k=1\n[none]\nk=2\n", "pi4", "1"},
        {"[none]\nk=2\n[all]\nk=3\n", "pi0", "3"},
        {"[gpio4=1]\nk=2\n[ all ]\nk=3\n", "pi0", "3"},
        {"[ALL]\nk=2\n", "pi0", std::nullopt},
        // Header forms: indented, with blanks, unterminated; comments are none.
        {"  [pi4]  \nk=2\n", "pi3", std::nullopt},
        {"[ pi4 ] note\nk=2\n", "pi3", std::nullopt},
        {"# [pi4]\nk=2\n", "pi3", "2"},
        {"[pi4]\n[all]\nk=2", "pi3", "2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text + " on " + c.board);
        const BoardModel* board = nullptr;
        for (const BoardModel& b : board_models()) {
            board = b.name == c.board ? &b : board;
        }
        ASSERT_NE(board, nullptr);
        EXPECT_EQ(value_in_force(c.text, *board, "k"), c.value);
        EXPECT_EQ(end_applies(c.text, *board),
                  value_in_force(c.text + "\nk=9\n", *board, "k") == "9");
    }
}

// One run of bootclock over the text, with its random draws scripted.
struct Step {
    Switches switches;
    std::deque<double> draws;
};

// A kind of run: the steps from the fixture as it ships, and the profile in
// force afterwards (nothing for an undo).
struct RunKind {
    std::string name;
    std::vector<Step> steps;
    std::optional<Profile> profile;
    bool core_lines = false;
};

const std::vector<RunKind>& run_kinds() {
    static const std::vector<RunKind> kinds = {
        {"standard", {{{}, {}}}, Profile::standard},
        {"extreme", {{{.extreme = true}, {}}}, Profile::extreme},
        {"singlecore", {{{.singlecore = true}, {}}}, Profile::standard, true},
        {"force", {{{.extreme = true}, {}}, {{.force = true}, {}}}, Profile::standard},
        {"lotto win", {{{.lotto = true}, {0.5, 0.05}}}, Profile::standard},
        {"update after update",
         {{{}, {}}, {{.extreme = true}, {}}, {{}, {}}, {{.extreme = true}, {}}},
         Profile::extreme},
        {"undo", {{{.extreme = true, .singlecore = true}, {}}, {{.undo = true}, {}}}, std::nullopt},
    };
    return kinds;
}

std::string run_steps(std::string text, const RunKind& kind) {
    for (const Step& step : kind.steps) {
        std::deque<double> draws = step.draws;
        const ApplyHooks hooks{[] { return std::string("20260102030405"); },
                               testing::scripted_draw(draws), [] { return 4; }};
        const SettingsChange change = plan_settings_change(text, step.switches, hooks);
        EXPECT_TRUE(draws.empty()) << "scripted draws not taken";
        if (change.new_text) {
            text = *change.new_text;
        }
    }
    return text;
}

std::size_t count_lines(const std::string& text, const std::string& line) {
    std::size_t count = 0;
    for (const auto& l : testing::split_lines(text)) {
        count += l == line ? 1 : 0;
    }
    return count;
}

// After a run that applies settings, on every board, the five settings in
// force are the profile's (and arm_control=0x1 with the core lines).
void expect_profile_in_force(const std::string& text, const BoardModel& board, Profile profile,
                             bool core_lines) {
    const auto settings = settings_in_force(text, board);
    for (const auto& [key, value] : profile_values(profile)) {
        const auto found = settings.find(key);
        EXPECT_TRUE(found != settings.end() && found->second == value)
            << key << " on " << board.name << ": "
            << (found == settings.end() ? "not set" : found->second);
    }
    if (core_lines) {
        EXPECT_EQ(value_in_force(text, board, "arm_control"), "0x1") << board.name;
    }
}

// After an undo, on every board, no setting in force is bootclock's: each is
// the one the shipped file gives, or none where the removal took the user's
// own line with bootclock's.
void expect_nothing_of_bootclock_in_force(const std::string& text, const std::string& shipped,
                                          const BoardModel& board) {
    for (const std::string& key : clock_keys) {
        const auto value = value_in_force(text, board, key);
        if (value) {
            EXPECT_EQ(value, value_in_force(shipped, board, key)) << key << " on " << board.name;
            for (const Profile profile : {Profile::standard, Profile::extreme}) {
                EXPECT_NE(*value, profile_values(profile).at(key)) << key << " on " << board.name;
            }
        }
    }
    EXPECT_EQ(value_in_force(text, board, "arm_control"),
              value_in_force(shipped, board, "arm_control"))
        << board.name;
}

TEST(FirmwareView, EveryKindOfRunTakesEffectOnEveryBoard) {
    for (const Fixture& f : fixtures()) {
        const std::string shipped = fixture(f.name);
        const bool ends_under_filter = f.boards_without_all_line != all_board_names();
        for (const RunKind& kind : run_kinds()) {
            SCOPED_TRACE(f.name + ", " + kind.name);
            const std::string text = run_steps(shipped, kind);
            // One "[all]" line more than shipped, where the file ended under a filter.
            EXPECT_EQ(count_lines(text, "[all]"),
                      count_lines(shipped, "[all]") + (ends_under_filter ? 1 : 0));
            for (const BoardModel& board : board_models()) {
                if (kind.profile) {
                    expect_profile_in_force(text, board, *kind.profile, kind.core_lines);
                } else {
                    expect_nothing_of_bootclock_in_force(text, shipped, board);
                }
            }
        }
    }
}

} // namespace
} // namespace bootclock
