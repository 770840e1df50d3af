/*
 * Works out what a bootclock run would make of a configuration text. plan_config freezes the clock
 * and the core count, then calls plan_settings_change once or, when the lottery decides, once per
 * scripted outcome and once more for a real draw if no outcome was asked for. It then compares the
 * results with the input text to tell whether anything that matters would change. plan_current and
 * compare_against serve the cases where no run is planned.
 */
#include "plan/config_plan.h"

#include "bootconfig/config_comparison.h"
#include "bootconfig/settings_block.h"

#include <memory>
#include <stdexcept>

namespace bootclock {

namespace {

// Refresh is left out because no draw leads to it, so parse_outcome rejects that name. The order
// matters in plan_config, which reports the first outcome that fits.
constexpr DrawOutcome drawn_outcomes[] = {DrawOutcome::lost, DrawOutcome::won,
                                          DrawOutcome::won_singlecore};

// A draw that gives the values in order; one beyond them is a fault of the
// script.
std::function<double()> scripted_draws(std::vector<double> values) {
    // Shared pointers let copies of the returned function advance one common position instead of
    // each starting again.
    auto remaining = std::make_shared<std::vector<double>>(std::move(values));
    auto next = std::make_shared<std::size_t>(0);
    return [remaining, next] {
        if (*next >= remaining->size()) {
            throw std::logic_error("the lottery drew more often than its outcome was scripted for");
        }
        return (*remaining)[(*next)++];
    };
}

// The hooks with a clock and a core count that answer the same every time.
ApplyHooks fixed_hooks(const ApplyHooks& hooks) {
    // The clock is read here at once, the core count only on the first call that needs it and then
    // cached; draw passes through unchanged.
    const std::string timestamp = hooks.timestamp();
    auto cores = std::make_shared<std::optional<int>>();
    auto core_count = hooks.core_count;
    return {[timestamp] { return timestamp; }, hooks.draw,
            [cores, core_count] {
                if (!*cores) {
                    *cores = core_count();
                }
                return **cores;
            }};
}

std::string text_after(std::string_view text, const SettingsChange& change) {
    return change.new_text ? *change.new_text : std::string(text);
}

// The switches of a plain run that writes what the won draw wrote.
std::vector<std::string> winning_switches(Switches switches, DrawOutcome outcome) {
    // The draw is already settled, so a run without --lotto and --force can reproduce the text; a
    // single-core win has to be spelled out as --singlecore.
    switches.lotto = false;
    switches.force = false;
    if (outcome == DrawOutcome::won_singlecore) {
        switches.singlecore = true;
    }
    return switch_names(switches);
}

DrawPlan draw_plan(const Switches& switches, DrawOutcome outcome) {
    if (outcome == DrawOutcome::won || outcome == DrawOutcome::won_singlecore) {
        return {outcome, winning_switches(switches, outcome)};
    }
    return {outcome, std::nullopt};
}

} // namespace

std::string_view outcome_name(DrawOutcome outcome) {
    switch (outcome) {
    case DrawOutcome::lost:
        return "lost";
    case DrawOutcome::won:
        return "won";
    case DrawOutcome::won_singlecore:
        return "won-singlecore";
    case DrawOutcome::refresh:
        return "refresh";
    }
    return "lost";
}

std::optional<DrawOutcome> parse_outcome(std::string_view name) {
    for (const DrawOutcome outcome : drawn_outcomes) {
        if (name == outcome_name(outcome)) {
            return outcome;
        }
    }
    return std::nullopt;
}

std::vector<std::string> switch_names(const Switches& s) {
    std::vector<std::string> names;
    const std::pair<const char*, bool> entries[] = {
        {"--undo", s.undo},   {"--extreme", s.extreme},       {"--lotto", s.lotto},
        {"--force", s.force}, {"--singlecore", s.singlecore},
    };
    for (const auto& [name, given] : entries) {
        if (given) {
            names.emplace_back(name);
        }
    }
    return names;
}

std::vector<double> draws_for_outcome(DrawOutcome outcome) {
    // The decision draws first for the single-core chance (below 0.1, then a
    // second draw below 0.3), then for the lottery itself (below 0.1 wins).
    switch (outcome) {
    // For won, 0.5 misses the 0.1 single-core chance, so no second draw is made for it and 0.05 is
    // the lottery's winning draw.
    case DrawOutcome::won:
        return {0.5, 0.05};
    case DrawOutcome::won_singlecore:
        return {0.05, 0.05, 0.05};
    case DrawOutcome::lost:
    case DrawOutcome::refresh:
        break;
    }
    return {0.5, 0.5};
}

ConfigPlan plan_config(std::string_view text, Switches switches, std::optional<DrawOutcome> outcome,
                       const ApplyHooks& hooks) {
    switches.debug = false; // the planner's standard output is its report alone
    const ApplyHooks fixed = fixed_hooks(hooks);
    ConfigPlan plan;
    plan.state = read_settings_state(text);
    plan.switches = switch_names(switches);

    // The texts a run may write: one, or one per outcome of the draw.
    std::vector<std::string> candidates;
    const bool drawn = switches.lotto && !switches.force && !switches.undo;
    // With a lotto record present the draw decides nothing, so one pass is enough and an outcome
    // asked for is not consulted.
    if (!drawn || plan.state.lotto) {
        const SettingsChange change = plan_settings_change(text, switches, fixed);
        plan.writes = change.new_text.has_value();
        plan.after = text_after(text, change);
        candidates.push_back(plan.after);
        if (drawn) {
            plan.draw = draw_plan(switches, DrawOutcome::refresh);
        }
    } else {
        std::optional<DrawOutcome> chosen = outcome;
        SettingsChange drawn_change;
        // The real draw's text is matched against the scripted ones below, which works only
        // because all of them share one timestamp and core count.
        if (!outcome) {
            drawn_change = plan_settings_change(text, switches, fixed);
        }
        for (const DrawOutcome candidate : drawn_outcomes) {
            ApplyHooks scripted = fixed;
            scripted.draw = scripted_draws(draws_for_outcome(candidate));
            const SettingsChange change = plan_settings_change(text, switches, scripted);
            candidates.push_back(text_after(text, change));
            // Either the outcome asked for supplies the change, or the real draw's result is
            // identified by its text. If two outcomes write the same text, the earlier one is
            // named.
            if (outcome == candidate) {
                drawn_change = change;
            } else if (!chosen && change.new_text == drawn_change.new_text) {
                chosen = candidate; // the first outcome that wrote what the real draw did
            }
        }
        if (!chosen) {
            throw std::logic_error(
                "the lottery's draw wrote a text that none of its outcomes does");
        }
        plan.writes = drawn_change.new_text.has_value();
        plan.after = text_after(text, drawn_change);
        plan.draw = draw_plan(switches, *chosen);
    }

    plan.changes = true;
    // One match suffices: if the won text equals the input, changes is false even when the draw
    // was lost and after holds the lost text.
    for (const std::string& candidate : candidates) {
        if (same_apart_from_timestamps(text, candidate)) {
            plan.changes = false;
        }
    }
    // Unlike changes, this looks only at the chosen outcome's text.
    plan.settings = !same_firmware_lines(text, plan.after);
    return plan;
}

ConfigPlan plan_current(std::string_view text) {
    ConfigPlan plan;
    plan.state = read_settings_state(text);
    plan.after = std::string(text);
    return plan;
}

// The second test is negated, so settings is true for a difference while same is true for a match.
AgainstComparison compare_against(std::string path, std::string_view text,
                                  std::string_view other_text) {
    return {std::move(path), same_apart_from_timestamps(text, other_text),
            !same_firmware_lines(text, other_text)};
}

} // namespace bootclock
