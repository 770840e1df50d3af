#include "plan/config_plan.h"

#include "bootconfig/config_comparison.h"
#include "bootconfig/settings_apply.h"
#include "common/text.h"
#include "plan_fixtures.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace bootclock {
namespace {

using testing::written_by_run;

constexpr const char* earlier = "20240102030405";
constexpr const char* now = "20270104161704";

const Switches plain{};
const Switches extreme{.extreme = true};
const Switches extreme_single{.extreme = true, .singlecore = true};
const Switches lotto{.lotto = true};
const Switches extreme_lotto{.extreme = true, .lotto = true};
const Switches undo{.undo = true};

// Plans at `now` with the scripted draws, on a board with the given cores.
struct Planner {
    std::deque<double> draws;
    int cores = 4;

    ConfigPlan plan(const std::string& text, const Switches& switches,
                    std::optional<DrawOutcome> outcome = std::nullopt) {
        const ConfigPlan result =
            plan_config(text, switches, outcome, testing::fixed_run_hooks(now, draws, cores));
        EXPECT_TRUE(draws.empty()) << draws.size() << " scripted draw(s) not taken";
        return result;
    }
};

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const auto pos = text.rfind(from);
    EXPECT_NE(pos, std::string::npos) << from;
    return text.replace(pos, from.size(), to);
}

// What a plan says: whether the run writes, whether it changes the file
// (apart from timestamps), whether the lines the firmware reads change.
struct Expect {
    bool writes;
    bool changes;
    bool settings;
};

// What earlier runs left, the switches of the run planned, its draws, and
// what the plan says. Each case runs over every fixture; `stripped` is what
// it says instead on the fixtures whose own lines the run's removal takes out
// with the block (update_strips_lines; for a lotto record, which is appended
// without an [all] line, removal_strips_lines), where that differs.
struct PlanCase {
    const char* name;
    std::function<std::string(const std::string&)> before; // from the fixture's text
    Switches switches;
    std::deque<double> draws;
    Expect expect;
    std::optional<Expect> stripped = std::nullopt;
    int cores = 4;
    bool record_removed = false; // the run removes a lotto record alone
};

std::vector<PlanCase> plan_cases() {
    const auto untouched = [](const std::string& text) { return text; };
    const auto ran = [](Switches s, std::deque<double> draws = {}, int cores = 4) {
        return [s, draws, cores](const std::string& text) {
            return written_by_run(text, s, earlier, draws, cores);
        };
    };
    const auto ran_twice = [](const std::string& text) {
        return written_by_run(written_by_run(text, extreme, earlier), extreme, "20250101000000");
    };
    const auto block_then_lost = [](const std::string& text) {
        return written_by_run(written_by_run(text, extreme, earlier), extreme_lotto,
                              "20250101000000", {0.5, 0.5});
    };
    const Expect writes_only{true, false, false};
    const Expect changes_all{true, true, true};
    const Expect untouched_file{false, false, false};
    const Switches lotto_force{.extreme = true, .lotto = true, .force = true};
    return {
        {"fresh", untouched, extreme, {}, changes_all},
        {"fresh, undo", untouched, undo, {}, untouched_file},
        {"written at another time", ran(extreme), extreme, {}, writes_only, changes_all},
        {"updated twice, empty lines grown", ran_twice, extreme, {}, writes_only},
        {"another profile", ran(extreme), plain, {}, changes_all},
        {"core lines asked for", ran(extreme), extreme_single, {}, changes_all},
        {"core lines there, not asked for", ran(extreme_single), extreme, {}, changes_all},
        {"core lines on a single-core board",
         ran(extreme, {}, 1),
         extreme_single,
         {},
         writes_only,
         changes_all,
         1},
        {"a value differs in one digit",
         [](const std::string& text) {
             return replaced(written_by_run(text, extreme, earlier), "arm_freq=400",
                             "arm_freq=401");
         },
         extreme,
         {},
         changes_all},
        {"a user's line after the block",
         [](const std::string& text) { return written_by_run(text, extreme, earlier) + "a=1\n"; },
         extreme,
         {},
         changes_all},
        {"undo", ran(extreme), undo, {}, changes_all},
        {"undo of a lost lottery",
         ran(lotto, {0.5, 0.5}),
         undo,
         {},
         {true, true, false},
         changes_all,
         4,
         true},
        {"lotto record there: its timestamp refreshed",
         ran(lotto, {0.5, 0.5}),
         lotto,
         {0.5},
         writes_only},
        {"block and lotto record there", block_then_lost, extreme_lotto, {0.5}, writes_only},
        {"a won block without core lines, this draw lost",
         ran(extreme),
         extreme_lotto,
         {0.5, 0.5},
         writes_only,
         Expect{true, true, false}},
        {"a won block with core lines, this draw lost",
         ran(extreme_single),
         extreme_lotto,
         {0.5, 0.5},
         writes_only,
         Expect{true, true, false}},
        {"a won block with core lines, this draw won",
         ran(extreme_single),
         extreme_lotto,
         {0.5, 0.05},
         {true, false, true},
         changes_all},
        {"another profile's block, lotto lost",
         ran(plain),
         extreme_lotto,
         {0.5, 0.5},
         {true, true, false}},
        {"fresh, lotto lost", untouched, lotto, {0.5, 0.5}, {true, true, false}},
        {"fresh, lotto won", untouched, lotto, {0.5, 0.05}, changes_all},
        {"lotto and force: as a plain run",
         ran(extreme),
         lotto_force,
         {0.5},
         writes_only,
         changes_all},
        {"lotto and force, core lines drawn", ran(extreme), lotto_force, {0.05, 0.05}, changes_all},
    };
}

TEST(PlanConfig, BeforeAndSwitchesOverEveryFixture) {
    for (const std::string& name : testing::config_fixture_names()) {
        const std::string fixture = testing::config_fixture(name);
        for (const PlanCase& c : plan_cases()) {
            SCOPED_TRACE(name + ": " + c.name);
            const std::string before = c.before(fixture);
            Planner planner{c.draws, c.cores};
            const ConfigPlan plan = planner.plan(before, c.switches);
            const bool strips = c.record_removed ? testing::removal_strips_lines(name)
                                                 : testing::update_strips_lines(name);
            const Expect& expect = strips && c.stripped ? *c.stripped : c.expect;
            EXPECT_EQ(plan.writes, expect.writes);
            EXPECT_EQ(plan.changes, expect.changes);
            EXPECT_EQ(plan.settings, expect.settings);
            // The text is the engine's, with the same draws.
            EXPECT_EQ(plan.after, written_by_run(before, c.switches, now, c.draws, c.cores));
        }
    }
}

// A timestamp line that is not 14 digits is none a run writes: where the
// update removes the whole block (inside [all]) the run puts a timestamp in
// its place, and the plan says the file changes, though not the firmware's
// lines; where it removes the block line by line, the odd line stays behind as
// a comment, and the plan says the file changes too.
TEST(PlanConfig, ATimestampLineThatIsNot14Digits) {
    const std::string block = "\n#UC8776832\n#2024\narm_freq=400\ngpu_freq=150\ncore_freq=150\n"
                              "sdram_freq=250\nover_voltage=-4\nmm_update=2\n";
    Planner planner;
    const ConfigPlan in_all = planner.plan("[all]\narm_64bit=1\n" + block, extreme);
    EXPECT_TRUE(in_all.changes) << in_all.after;
    EXPECT_FALSE(in_all.settings);
    EXPECT_FALSE(contains(in_all.after, "#2024\n"));

    const ConfigPlan by_lines = planner.plan("arm_64bit=1\n" + block, extreme);
    EXPECT_TRUE(by_lines.changes);
    EXPECT_FALSE(by_lines.settings);
    EXPECT_TRUE(contains(by_lines.after, "arm_64bit=1\n\n#2024\n\n#UC8776832\n")) << by_lines.after;
}

TEST(PlanConfig, CrLfInputIsPlannedAsDecoded) {
    for (const std::string& name : testing::config_fixture_names()) {
        SCOPED_TRACE(name);
        // Updated once, so that no update removes more of it.
        const std::string written =
            written_by_run(written_by_run(testing::config_fixture(name), extreme, "20200101000000"),
                           extreme, earlier);
        std::string crlf;
        for (const char c : written) {
            crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
        }
        const std::string text = decode_config_text("config.txt", crlf);
        EXPECT_EQ(text, written);
        Planner planner;
        const ConfigPlan plan = planner.plan(text, extreme);
        EXPECT_FALSE(plan.changes);
        EXPECT_FALSE(contains(plan.after, "\r"));
    }
}

// Each outcome named is the text the engine writes with that draw, and no
// random draw is made for it.
TEST(PlanConfig, NamedOutcomesAreTheEnginesTexts) {
    const std::string text = testing::config_fixture("config-rpios.txt");
    struct Case {
        Switches switches;
        DrawOutcome outcome;
        int cores;
        std::deque<double> engine_draws;
        std::optional<std::vector<std::string>> switches_of_win;
    };
    const std::vector<std::string> extreme_names = {"--extreme"};
    const std::vector<std::string> single_names = {"--extreme", "--singlecore"};
    const Case cases[] = {
        {extreme_lotto, DrawOutcome::lost, 4, {0.5, 0.5}, std::nullopt},
        {extreme_lotto, DrawOutcome::won, 4, {0.5, 0.05}, extreme_names},
        {extreme_lotto, DrawOutcome::won_singlecore, 4, {0.05, 0.05, 0.05}, single_names},
        {extreme_lotto, DrawOutcome::won_singlecore, 1, {0.5, 0.05}, single_names},
        {{.extreme = true, .lotto = true, .singlecore = true},
         DrawOutcome::won,
         4,
         {0.5, 0.05},
         single_names},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(outcome_name(c.outcome)) + " on " + std::to_string(c.cores));
        Planner planner{{}, c.cores}; // a draw would fail the test
        const ConfigPlan plan = planner.plan(text, c.switches, c.outcome);
        EXPECT_EQ(plan.after, written_by_run(text, c.switches, now, c.engine_draws, c.cores));
        ASSERT_TRUE(plan.draw);
        EXPECT_EQ(plan.draw->outcome, c.outcome);
        EXPECT_EQ(plan.draw->switches, c.switches_of_win);
        EXPECT_TRUE(plan.changes);
        EXPECT_EQ(plan.settings, c.outcome != DrawOutcome::lost);
    }
    // The block with the core lines where the board has more than one core.
    Planner planner;
    EXPECT_TRUE(contains(planner.plan(text, lotto, DrawOutcome::won_singlecore).after,
                         "arm_control=0x1\n"));
    EXPECT_FALSE(contains(planner.plan(text, lotto, DrawOutcome::won).after, "arm_control"));
    EXPECT_TRUE(contains(planner.plan(text, lotto, DrawOutcome::lost).after, "mm_update=3\n"));
}

// A real draw is told by the text it wrote.
TEST(PlanConfig, TheOutcomeOfARealDraw) {
    const std::string text = testing::config_fixture("config-pi3-tail.txt");
    struct Case {
        Switches switches;
        std::deque<double> draws;
        DrawOutcome outcome;
    };
    const Case cases[] = {
        {lotto, {0.5, 0.5}, DrawOutcome::lost},
        {lotto, {0.5, 0.05}, DrawOutcome::won},
        {lotto, {0.05, 0.5, 0.05}, DrawOutcome::won}, // past the first draw, not the second
        {lotto, {0.05, 0.05, 0.05}, DrawOutcome::won_singlecore},
        {lotto, {0.05, 0.05, 0.5}, DrawOutcome::lost},
        {{.lotto = true, .singlecore = true}, {0.5, 0.05}, DrawOutcome::won},
    };
    for (const Case& c : cases) {
        Planner planner{c.draws};
        const ConfigPlan plan = planner.plan(text, c.switches);
        ASSERT_TRUE(plan.draw);
        EXPECT_EQ(plan.draw->outcome, c.outcome);
    }
    Planner planner{{0.5}};
    const ConfigPlan refreshed =
        planner.plan(written_by_run(text, lotto, earlier, {0.5, 0.5}), lotto);
    ASSERT_TRUE(refreshed.draw);
    EXPECT_EQ(refreshed.draw->outcome, DrawOutcome::refresh);
    EXPECT_FALSE(refreshed.draw->switches);
}

TEST(PlanConfig, NoDrawWithoutTheLottery) {
    const std::string text = testing::config_fixture("config-rpios.txt");
    Planner planner;
    EXPECT_FALSE(planner.plan(text, extreme).draw);
    EXPECT_FALSE(planner.plan(text, {.undo = true, .lotto = true}).draw);
    planner.draws = {0.5};
    EXPECT_FALSE(planner.plan(text, {.lotto = true, .force = true}).draw);
}

TEST(PlanConfig, StateAndSwitches) {
    const std::string text =
        written_by_run(testing::config_fixture("config-rpios.txt"), extreme_single, earlier);
    Planner planner; // an undo draws nothing
    const ConfigPlan plan = planner.plan(text, {.undo = true,
                                                .extreme = true,
                                                .lotto = true,
                                                .force = true,
                                                .singlecore = true,
                                                .debug = true});
    EXPECT_EQ(plan.state.profile, Profile::extreme);
    EXPECT_TRUE(plan.state.singlecore);
    EXPECT_FALSE(plan.state.lotto);
    EXPECT_EQ(plan.state.timestamp, earlier);
    EXPECT_EQ(plan.switches, (std::vector<std::string>{"--undo", "--extreme", "--lotto", "--force",
                                                       "--singlecore"}));
}

// --current: the text as it stands, whatever earlier runs left in it; its
// state is the one a plan with switches reports.
TEST(PlanConfig, TheCurrentTextAsItStands) {
    for (const std::string& name : testing::config_fixture_names()) {
        const std::string fixture = testing::config_fixture(name);
        for (const std::string& text : {fixture, written_by_run(fixture, extreme_single, earlier),
                                        written_by_run(fixture, lotto, earlier, {0.5, 0.5})}) {
            SCOPED_TRACE(name);
            const ConfigPlan plan = plan_current(text);
            EXPECT_EQ(plan.after, text);
            EXPECT_FALSE(plan.writes);
            EXPECT_FALSE(plan.changes);
            EXPECT_FALSE(plan.settings);
            EXPECT_TRUE(plan.switches.empty());
            EXPECT_FALSE(plan.draw);
            Planner planner;
            const ConfigPlan planned = planner.plan(text, undo);
            EXPECT_EQ(plan.state.profile, planned.state.profile);
            EXPECT_EQ(plan.state.timestamp, planned.state.timestamp);
            EXPECT_EQ(plan.state.lines, planned.state.lines);
        }
    }
}

// The plan never writes debug lines, whatever the switches say.
TEST(PlanConfig, WritesNoDebugLines) {
    testing::DebugCapture capture;
    Planner planner{{0.5, 0.5}};
    planner.plan(testing::config_fixture("config-rpios.txt"), {.lotto = true, .debug = true});
    EXPECT_EQ(capture.text(), "");
}

// --against: the text read beside another one, by the two tests of the plan.
TEST(CompareAgainst, SameAndSettingsAreTheTwoTests) {
    const std::string text = testing::config_fixture("config-rpios.txt");
    const std::string written = written_by_run(text, extreme, earlier);
    struct Case {
        const char* name;
        std::string other;
        bool same;
        bool settings;
    };
    const Case cases[] = {
        {"itself", text, true, false},
        {"the run's text", written, false, true},
        {"a comment more", text + "# a note\n", false, false},
        {"empty lines more", text + "\n\n", true, false},
        {"a setting more", text + "arm_freq=600\n", false, true},
    };
    for (const Case& c : cases) {
        const AgainstComparison found = compare_against("other.txt", text, c.other);
        EXPECT_EQ(found.path, "other.txt");
        EXPECT_EQ(found.same, c.same) << c.name;
        EXPECT_EQ(found.settings, c.settings) << c.name;
    }
    const AgainstComparison stamps =
        compare_against("b.txt", written, written_by_run(text, extreme, now));
    EXPECT_TRUE(stamps.same);
    EXPECT_FALSE(stamps.settings);
}

TEST(DrawOutcome, NamesRoundTrip) {
    for (const DrawOutcome outcome :
         {DrawOutcome::lost, DrawOutcome::won, DrawOutcome::won_singlecore}) {
        EXPECT_EQ(parse_outcome(outcome_name(outcome)), outcome);
    }
    EXPECT_EQ(outcome_name(DrawOutcome::refresh), "refresh");
    EXPECT_FALSE(parse_outcome("refresh"));
    EXPECT_FALSE(parse_outcome("Won"));
    EXPECT_FALSE(parse_outcome(""));
}

} // namespace
} // namespace bootclock
