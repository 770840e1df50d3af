/*
 * Pins down the planner's command line, the names it accepts for files it writes or removes, and
 * the JSON it reports. Argument lists go through parse(), which ends in one of three ways that the
 * tests keep apart: parsed arguments, a request for help, or an error text. The name checks and
 * the path building are called directly, since they depend only on the strings given. The report
 * tests fill a ConfigPlan by hand, so no planning runs and each value in the expected text can be
 * traced to an assignment.
 */
#include "plan/plan_args.h"
#include "plan/plan_report.h"
#include "plan/plan_run.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace bootclock {
namespace {

// Lets a test pass a braced list. The vector is gone when the calling statement ends while the
// result is read later, so a result may refer to the characters, which are literals here, but not
// to the vector.
ParsedPlanArgs parse(const std::vector<std::string_view>& args) {
    return parse_plan_args(args);
}

TEST(PlanArgs, SwitchesAndOptions) {
    // A switch may be repeated, as --extreme is here; an option with a value may not, as the
    // "given twice" rows of UsageErrors show.
    const ParsedPlanArgs parsed = parse(
        {"--singlecore", "--config", "/tmp/c.txt", "--extreme", "--lotto", "--outcome",
         "won-singlecore", "--write", "tryboot.txt", "--extreme", "--against", "/tmp/before.txt"});
    // This has to be an ASSERT: it leaves the test when parsing failed, before the next line
    // dereferences the empty result.
    ASSERT_TRUE(parsed.args) << parsed.error;
    const PlanArgs& a = *parsed.args;
    EXPECT_FALSE(a.switches.undo);
    EXPECT_TRUE(a.switches.extreme);
    EXPECT_TRUE(a.switches.lotto);
    EXPECT_FALSE(a.switches.force);
    EXPECT_TRUE(a.switches.singlecore);
    EXPECT_FALSE(a.switches.debug);
    EXPECT_EQ(a.config, "/tmp/c.txt");
    EXPECT_EQ(a.outcome, DrawOutcome::won_singlecore);
    EXPECT_EQ(a.write, "tryboot.txt");
    EXPECT_EQ(a.against, "/tmp/before.txt");

    const ParsedPlanArgs none = parse({});
    ASSERT_TRUE(none.args);
    EXPECT_FALSE(none.args->config);
    EXPECT_FALSE(none.args->write);
    EXPECT_FALSE(none.args->outcome);
    EXPECT_FALSE(none.args->against);

    // The file compared with may be the file read itself, or the one written.
    const ParsedPlanArgs same = parse({"--config", "c.txt", "--against", "c.txt"});
    ASSERT_TRUE(same.args) << same.error;
    EXPECT_EQ(same.args->against, "c.txt");
    const ParsedPlanArgs beside = parse({"--write", "tryboot.txt", "--against", "tryboot.txt"});
    ASSERT_TRUE(beside.args) << beside.error;
    EXPECT_EQ(beside.args->against, "tryboot.txt");
}

TEST(PlanArgs, CurrentAndRemove) {
    // --current goes together with the three file options and may itself be repeated. What it
    // excludes are the switches that plan a run, listed in UsageErrors.
    const ParsedPlanArgs current = parse({"--current", "--config", "c.txt", "--write",
                                          "tryboot.txt", "--current", "--against", "tryboot.txt"});
    ASSERT_TRUE(current.args) << current.error;
    EXPECT_TRUE(current.args->current);
    EXPECT_EQ(current.args->write, "tryboot.txt");
    EXPECT_EQ(current.args->against, "tryboot.txt");
    EXPECT_FALSE(current.args->remove);

    const ParsedPlanArgs remove = parse({"--remove", "tryboot.txt", "--config", "c.txt"});
    ASSERT_TRUE(remove.args) << remove.error;
    EXPECT_EQ(remove.args->remove, "tryboot.txt");
    EXPECT_EQ(remove.args->config, "c.txt");
    EXPECT_FALSE(remove.args->current);
    EXPECT_FALSE(parse({}).args->current);
}

TEST(PlanArgs, HelpStopsTheReading) {
    // The third list shows that arguments read before the help request are dropped, the fourth
    // that those after it are not looked at: --bogus would otherwise be an error, and here the
    // error stays empty.
    for (const std::vector<std::string_view>& args : std::vector<std::vector<std::string_view>>{
             {"--help"}, {"-h"}, {"--extreme", "-h"}, {"--help", "--bogus"}}) {
        const ParsedPlanArgs parsed = parse(args);
        EXPECT_TRUE(parsed.help);
        EXPECT_FALSE(parsed.args);
        EXPECT_EQ(parsed.error, "");
    }
    EXPECT_NE(plan_help().find("--outcome lost|won|won-singlecore"), std::string_view::npos);
    // The line feed in front ties the option to the start of a line. Each of the three patterns
    // has 18 characters after it, so the padding also checks that the descriptions begin in one
    // column.
    EXPECT_NE(plan_help().find("\n  --against FILE  "), std::string_view::npos);
    EXPECT_NE(plan_help().find("\n  --current       "), std::string_view::npos);
    EXPECT_NE(plan_help().find("\n  --remove NAME   "), std::string_view::npos);
}

TEST(PlanArgs, UsageErrors) {
    struct Case {
        std::vector<std::string_view> args;
        std::string error;
    };
    // Messages are compared whole, so any change of wording belongs here too. A missing value and
    // an empty one are different errors. The option named beside --current follows a fixed order
    // and not the command line: with --singlecore --current --undo it is --undo that is named, and
    // with --lotto --outcome won it is --lotto.
    const Case cases[] = {
        {{"--bogus"}, "unknown argument '--bogus'"},
        {{"--debug"}, "unknown argument '--debug'"},
        {{"--extreme", "extra"}, "unknown argument 'extra'"},
        {{"--config"}, "--config needs a value"},
        {{"--config", ""}, "--config needs a file name"},
        {{"--config", "a", "--config", "b"}, "--config is given twice"},
        {{"--config", "\xff.txt"}, "--config: the value is not valid UTF-8"},
        {{"--write"}, "--write needs a value"},
        {{"--outcome", "won"}, "--outcome needs --lotto and no --force"},
        {{"--lotto", "--force", "--outcome", "won"}, "--outcome needs --lotto and no --force"},
        {{"--lotto", "--outcome", "refresh"},
         "--outcome must be lost, won or won-singlecore, not 'refresh'"},
        {{"--lotto", "--outcome"}, "--outcome needs a value"},
        {{"--write", "../tryboot.txt"},
         "--write NAME must be a plain file name in the directory of the file read, not "
         "'../tryboot.txt'"},
        {{"--write", "config.txt"},
         "--write NAME must not be the file read or config.txt, not 'config.txt'"},
        {{"--write", "\xc3"}, "--write: the value is not valid UTF-8"},
        {{"--against"}, "--against needs a value"},
        {{"--extreme", "--against"}, "--against needs a value"},
        {{"--against", ""}, "--against needs a file name"},
        {{"--against", "a", "--extreme", "--against", "a"}, "--against is given twice"},
        {{"--against", "/tmp/\xe9t\xe9.txt"}, "--against: the value is not valid UTF-8"},
        // --current plans no run; the first planning option is named.
        {{"--current", "--extreme"},
         "--current plans the text as it is: it cannot be given with --extreme"},
        {{"--singlecore", "--current", "--undo"},
         "--current plans the text as it is: it cannot be given with --undo"},
        {{"--current", "--lotto", "--force"},
         "--current plans the text as it is: it cannot be given with --lotto"},
        {{"--current", "--force"},
         "--current plans the text as it is: it cannot be given with "
         "--force"},
        {{"--current", "--singlecore"},
         "--current plans the text as it is: it cannot be given with --singlecore"},
        {{"--lotto", "--outcome", "won", "--current"},
         "--current plans the text as it is: it cannot be given with --lotto"},
        // --remove takes nothing but --config.
        {{"--remove"}, "--remove needs a value"},
        {{"--remove", "a.txt", "--remove", "a.txt"}, "--remove is given twice"},
        {{"--remove", "tryboot.txt", "--extreme"}, "--remove cannot be given with --extreme"},
        {{"--undo", "--remove", "tryboot.txt"}, "--remove cannot be given with --undo"},
        {{"--remove", "tryboot.txt", "--current"}, "--remove cannot be given with --current"},
        {{"--remove", "tryboot.txt", "--write", "tryboot.txt"},
         "--remove cannot be given with --write"},
        {{"--remove", "tryboot.txt", "--against", "/tmp/a"},
         "--remove cannot be given with --against"},
        {{"--remove", "../tryboot.txt"},
         "--remove NAME must be a plain file name in the directory of the file read, not "
         "'../tryboot.txt'"},
        {{"--remove", ""},
         "--remove NAME must be a plain file name in the directory of the file read, not ''"},
        {{"--remove", "config.txt"},
         "--remove NAME must not be the file read or config.txt, not 'config.txt'"},
        {{"--remove", ".tryboot.txt.bootclock-a1B2c3"},
         "--remove NAME must not be the name of a temporary file, not "
         "'.tryboot.txt.bootclock-a1B2c3'"},
        {{"--remove", "\xff"}, "--remove: the value is not valid UTF-8"},
    };
    for (const Case& c : cases) {
        const ParsedPlanArgs parsed = parse(c.args);
        // An error excludes both other results: there are no arguments to act on and no help is
        // asked for.
        EXPECT_FALSE(parsed.args) << c.error;
        EXPECT_FALSE(parsed.help);
        EXPECT_EQ(parsed.error, c.error);
    }
    EXPECT_TRUE(plan_usage().starts_with("usage: bootclock-plan [--config FILE]"));
}

TEST(PlanArgs, WriteNames) {
    struct Case {
        const char* name;
        const char* read_name;
        bool accepted;
    };
    // config.txt is refused even when another file is read, and the file read is refused whatever
    // its name. A temporary file's name is known by its whole shape: with the six characters
    // Ab12cd at its end it is refused, with the five of Ab12c it is an ordinary hidden file and
    // accepted.
    const Case cases[] = {
        {"tryboot.txt", "config.txt", true},
        {"config-trial.txt", "config.txt", true},
        {".hidden", "config.txt", true},
        {"", "config.txt", false},
        {".", "config.txt", false},
        {"..", "config.txt", false},
        {"a/b", "config.txt", false},
        {"/boot/firmware/tryboot.txt", "config.txt", false},
        {"config.txt", "other.txt", false},
        {"other.txt", "other.txt", false},
        {".tryboot.txt.bootclock-Ab12cd", "config.txt", false},
        {".config.txt.bootclock-Ab12cd", "config.txt", false},
        {".tryboot.txt.bootclock-Ab12c", "config.txt", true},
    };
    for (const Case& c : cases) {
        // The check returns the error text, or nothing for a name it accepts, hence the negation.
        EXPECT_EQ(!check_write_name(c.name, c.read_name), c.accepted) << c.name;
        // The third argument changes only the option named in the message, so the verdict has to
        // be the same with it.
        EXPECT_EQ(!check_write_name(c.name, c.read_name, "--remove"), c.accepted) << c.name;
    }
    EXPECT_EQ(check_write_name("other.txt", "other.txt", "--remove"),
              "--remove NAME must not be the file read or config.txt, not 'other.txt'");
}

TEST(PlanRun, TheWrittenFileStandsBesideTheFileRead) {
    // Only the last component of the path read is replaced. A file directly under the root keeps
    // its single slash, and a bare name gives a bare name without "./" in front, so a relative
    // path stays relative to the same directory.
    EXPECT_EQ(write_path_beside("/boot/firmware/config.txt", "tryboot.txt"),
              "/boot/firmware/tryboot.txt");
    EXPECT_EQ(write_path_beside("/config.txt", "t.txt"), "/t.txt");
    EXPECT_EQ(write_path_beside("sub/my.txt", "t.txt"), "sub/t.txt");
    EXPECT_EQ(write_path_beside("my.txt", "t.txt"), "t.txt");
}

TEST(PlanReport, KeysInOrderAndValuesEscaped) {
    ConfigPlan plan;
    plan.state.profile = Profile::extreme;
    plan.state.singlecore = true;
    plan.state.timestamp = "20261215200225";
    plan.state.lines = {{"arm_freq", "400"}, {"dtparam", "a=\"b\""}};
    plan.switches = {"--extreme", "--lotto"};
    plan.writes = true;
    plan.after = "a=\"1\"\n";
    // No change of the text but a change of settings: the report prints each field as it stands
    // and does not derive one from the other, so the two values differ on purpose to expose a
    // mix-up.
    plan.changes = false;
    plan.settings = true;
    plan.draw = DrawPlan{DrawOutcome::won, std::vector<std::string>{"--extreme"}};
    // The whole text is compared because the order of the keys, the blanks and the final line feed
    // are part of the output. The tab, the backslash and the line feed in the text read each come
    // out as a two-character escape.
    EXPECT_EQ(format_plan_report("/boot/firmware/config.txt", "a\tb\\\n", plan,
                                 std::string("/boot/firmware/tryboot.txt"),
                                 AgainstComparison{"/srv/\"old\".txt", true, false}),
              "{\n"
              "  \"path\": \"/boot/firmware/config.txt\",\n"
              "  \"before\": \"a\\tb\\\\\\n\",\n"
              "  \"state\": {\"profile\": \"extreme\", \"singlecore\": true, \"lotto\": false, "
              "\"timestamp\": \"20261215200225\", \"lines\": [{\"name\": \"arm_freq\", "
              "\"value\": \"400\"}, {\"name\": \"dtparam\", \"value\": \"a=\\\"b\\\"\"}]},\n"
              "  \"switches\": [\"--extreme\", \"--lotto\"],\n"
              "  \"writes\": true,\n"
              "  \"after\": \"a=\\\"1\\\"\\n\",\n"
              "  \"changes\": false,\n"
              "  \"settings\": true,\n"
              "  \"draw\": {\"outcome\": \"won\", \"switches\": [\"--extreme\"]},\n"
              "  \"written\": \"/boot/firmware/tryboot.txt\",\n"
              "  \"against\": {\"path\": \"/srv/\\\"old\\\".txt\", \"same\": true, "
              "\"settings\": false}\n"
              "}\n");

    // A plan with nothing set still prints every key. Absent values become null, as the timestamp
    // and the draw do, while empty lists stay [] and empty texts "".
    ConfigPlan empty;
    const std::string report = format_plan_report("c.txt", "", empty, std::nullopt, std::nullopt);
    EXPECT_EQ(report, "{\n"
                      "  \"path\": \"c.txt\",\n"
                      "  \"before\": \"\",\n"
                      "  \"state\": {\"profile\": \"none\", \"singlecore\": false, \"lotto\": "
                      "false, \"timestamp\": null, \"lines\": []},\n"
                      "  \"switches\": [],\n"
                      "  \"writes\": false,\n"
                      "  \"after\": \"\",\n"
                      "  \"changes\": false,\n"
                      "  \"settings\": false,\n"
                      "  \"draw\": null,\n"
                      "  \"written\": null,\n"
                      "  \"against\": null\n"
                      "}\n");
    EXPECT_NE(report.find("\"switches\": [],"), std::string::npos) << report;
    EXPECT_NE(report.find("\"draw\": null,"), std::string::npos) << report;
    // The two flags are the reverse of those in the full report above, so a report that swapped
    // them would fail one of the two checks.
    AgainstComparison differs{"tryboot.txt", false, true};
    EXPECT_NE(format_plan_report("c.txt", "", empty, std::nullopt, differs)
                  .find("\n  \"against\": {\"path\": \"tryboot.txt\", \"same\": false, "
                        "\"settings\": true}\n}\n"),
              std::string::npos);
    EXPECT_NE(report.find("\"written\": null,\n  \"against\": null\n}"), std::string::npos)
        << report;
    ConfigPlan lost;
    // A lost draw is still a draw: the object is there with its outcome and only its switches are
    // null, unlike a plan without a draw, where "draw" itself is null.
    lost.draw = DrawPlan{DrawOutcome::lost, std::nullopt};
    EXPECT_NE(format_plan_report("c.txt", "", lost, std::nullopt, std::nullopt)
                  .find("\"draw\": {\"outcome\": \"lost\", \"switches\": null},"),
              std::string::npos);
}

TEST(PlanReport, Removal) {
    EXPECT_EQ(format_removal_report(std::string("/boot/firmware/try\"boot.txt")),
              "{\n  \"removed\": \"/boot/firmware/try\\\"boot.txt\"\n}\n");
    EXPECT_EQ(format_removal_report(std::nullopt), "{\n  \"removed\": null\n}\n");
}

} // namespace
} // namespace bootclock
