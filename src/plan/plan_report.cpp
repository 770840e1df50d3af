/*
 * Builds the planner's JSON reports as text, by plain string concatenation. The helpers each
 * return one complete JSON value, nested ones included, and format_plan_report puts those values
 * into the outer object without encoding them again. An absent optional becomes a bare null
 * instead of a missing key, so a plan's report has the same keys whatever was asked for. Nothing
 * here reads a file or prints; the functions work only on what they are given.
 */
#include "plan/plan_report.h"

#include "common/json.h"

namespace bootclock {

namespace {

std::string json_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) {
            out += ", ";
        }
        out += json_string(items[i]);
    }
    out += ']';
    return out;
}

// An array of objects, not one object keyed by name, so the order of the lines and any repeated
// name survive.
std::string json_setting_lines(const std::vector<SettingLine>& lines) {
    std::string out = "[";
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) {
            out += ", ";
        }
        out += "{\"name\": ";
        out += json_string(lines[i].name);
        out += ", \"value\": ";
        out += json_string(lines[i].value);
        out += '}';
    }
    out += ']';
    return out;
}

std::string json_state(const SettingsState& state) {
    std::string out = "{\"profile\": ";
    out += json_string(profile_name(state.profile));
    out += ", \"singlecore\": ";
    out += json_bool(state.singlecore);
    out += ", \"lotto\": ";
    out += json_bool(state.lotto);
    out += ", \"timestamp\": ";
    out += state.timestamp ? json_string(*state.timestamp) : "null";
    out += ", \"lines\": ";
    out += json_setting_lines(state.lines);
    out += '}';
    return out;
}

std::string json_draw(const std::optional<DrawPlan>& draw) {
    if (!draw) {
        return "null";
    }
    std::string out = "{\"outcome\": ";
    out += json_string(outcome_name(draw->outcome));
    out += ", \"switches\": ";
    // An absent list gives null and an empty one gives [], so the two stay distinct.
    out += draw->switches ? json_list(*draw->switches) : "null";
    out += '}';
    return out;
}

std::string json_against(const std::optional<AgainstComparison>& against) {
    if (!against) {
        return "null";
    }
    std::string out = "{\"path\": ";
    out += json_string(against->path);
    out += ", \"same\": ";
    out += json_bool(against->same);
    out += ", \"settings\": ";
    out += json_bool(against->settings);
    out += '}';
    return out;
}

} // namespace

std::string format_plan_report(std::string_view path, std::string_view before,
                               const ConfigPlan& plan, const std::optional<std::string>& written,
                               const std::optional<AgainstComparison>& against) {
    // The array's order is the order of the keys in the report. Each value must already be valid
    // JSON, since the loop below quotes only the key.
    const std::pair<const char*, std::string> members[] = {
        {"path", json_string(path)},
        {"before", json_string(before)},
        {"state", json_state(plan.state)},
        {"switches", json_list(plan.switches)},
        {"writes", std::string(json_bool(plan.writes))},
        {"after", json_string(plan.after)},
        {"changes", std::string(json_bool(plan.changes))},
        {"settings", std::string(json_bool(plan.settings))},
        {"draw", json_draw(plan.draw)},
        {"written", written ? json_string(*written) : "null"},
        {"against", json_against(against)},
    };
    std::string out = "{\n";
    bool first = true;
    for (const auto& [key, value] : members) {
        // The separator goes before every member but the first, because JSON allows no comma after
        // the last.
        if (!first) {
            out += ",\n";
        }
        first = false;
        out += "  ";
        out += json_string(key);
        out += ": ";
        out += value;
    }
    out += "\n}\n";
    return out;
}

std::string format_removal_report(const std::optional<std::string>& removed) {
    // Without a path the middle line reads "removed": null, with the same two-space indent as a
    // plan's members.
    return "{\n  \"removed\": " + (removed ? json_string(*removed) : std::string("null")) + "\n}\n";
}

} // namespace bootclock
