#pragma once

// The planner's decision over a configuration text: what earlier runs left in
// it, the text a bootclock run with the given switches would write, and
// whether that run would change anything that matters. The decision itself is
// bootclock's own (plan_settings_change); this only runs it, once per outcome
// of the lottery where the draw decides.

#include "bootconfig/settings_apply.h"
#include "bootconfig/settings_state.h"
#include "common/switches.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bootclock {

// How a run with --lotto and without --force ends: the draw was lost (a
// lotto record is appended), won (the settings block), won with the
// single-core draw as well (the block with the core lines, on a board with
// more than one core), or a lotto record was there already and only its
// timestamps are refreshed.
enum class DrawOutcome { lost, won, won_singlecore, refresh };

// "lost", "won", "won-singlecore", "refresh".
std::string_view outcome_name(DrawOutcome outcome);
// The outcome of a name of the first three; nothing for any other text.
std::optional<DrawOutcome> parse_outcome(std::string_view name);

// The lottery's part of a plan: its outcome and, for a won draw, the switches
// without --lotto and --force that write the same text.
struct DrawPlan {
    DrawOutcome outcome = DrawOutcome::lost;
    std::optional<std::vector<std::string>> switches;
};

struct ConfigPlan {
    SettingsState state;               // of the text before
    std::vector<std::string> switches; // planned with, in bootclock's order
    bool writes = false;               // a run would write the file
    std::string after;                 // what it would write (the text before if nothing)
    bool changes = false;              // see plan_config
    bool settings = false;             // the lines the firmware reads would differ
    std::optional<DrawPlan> draw;      // with --lotto and without --force (and no --undo)
};

// The switches as bootclock's command line names them, in its order
// (--undo, --extreme, --lotto, --force, --singlecore; never --debug).
std::vector<std::string> switch_names(const Switches& switches);

// The draws that lead bootclock's decision to the outcome (lost, won or
// won_singlecore) of a run with --lotto and without --force on a text without
// a lotto record, in the order the decision draws them.
std::vector<double> draws_for_outcome(DrawOutcome outcome);

// Plans a run with the switches over the text (debug lines are never
// written). With --lotto, without --force and --undo, on a text without a
// lotto record, every outcome is planned with its scripted draws; the text of
// the run is that of the outcome asked for, or, without one, that of a real
// draw through the hooks. `changes` is false when the text is already the
// same, apart from timestamps and empty lines (same_apart_from_timestamps), as
// what the run writes or, where the draw decides, as what some outcome of it
// writes. The clock and the core count are asked once.
ConfigPlan plan_config(std::string_view config_content, Switches switches,
                       std::optional<DrawOutcome> outcome, const ApplyHooks& hooks);

// The plan of the text as it stands, without a run: the text after is the
// text before, nothing is written or changed, no switches.
ConfigPlan plan_current(std::string_view config_content);

// The text read set beside that of another file (--against FILE), for
// instance the text a run has just written.
struct AgainstComparison {
    std::string path;      // the other file, as given
    bool same = false;     // the same apart from timestamps and empty lines
    bool settings = false; // the lines the firmware reads differ
};

// Compares the text read with the other file's text by the same two tests
// as plan_config: same_apart_from_timestamps and same_firmware_lines.
AgainstComparison compare_against(std::string path, std::string_view text,
                                  std::string_view other_text);

} // namespace bootclock
