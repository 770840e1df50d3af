#pragma once

// The planner's report: one JSON object, its keys in a fixed order.

#include "plan/config_plan.h"

#include <optional>
#include <string>
#include <string_view>

namespace bootclock {

// The report of a plan of the text read from `path` (as given or found),
// with the path of the file written with --write and the comparison with the
// file of --against, each if any. One key a line, ending in a line feed.
std::string format_plan_report(std::string_view path, std::string_view before,
                               const ConfigPlan& plan, const std::optional<std::string>& written,
                               const std::optional<AgainstComparison>& against);

// The report of --remove: {"removed": PATH}, or {"removed": null} when there
// was nothing to remove; laid out as the plan's report.
std::string format_removal_report(const std::optional<std::string>& removed);

} // namespace bootclock
