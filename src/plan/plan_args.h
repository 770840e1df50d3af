#pragma once

// The planner's command line:
//   bootclock-plan [--config FILE] [--undo] [--extreme] [--lotto] [--force]
//                  [--singlecore] [--outcome lost|won|won-singlecore] [--write NAME]
//                  [--against FILE]
//   bootclock-plan --help | -h

#include "common/switches.h"
#include "plan/config_plan.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace bootclock {

struct PlanArgs {
    Switches switches;                  // debug stays off
    std::optional<std::string> config;  // --config FILE
    std::optional<DrawOutcome> outcome; // --outcome
    std::optional<std::string> write;   // --write NAME
    std::optional<std::string> against; // --against FILE
};

// The arguments, or the help asked for, or what is wrong with them.
struct ParsedPlanArgs {
    std::optional<PlanArgs> args;
    bool help = false;
    std::string error; // a usage error when not empty
};

// Reads the arguments after the program name from left to right: switches as
// bootclock takes them (a repeated one counts once), options with their value
// in the next argument (each at most once); --help or -h stops the reading.
// --outcome needs --lotto and no --force. Values of --config, --write and
// --against must be valid UTF-8 (they are shown in the report); --write's
// must pass check_write_name.
ParsedPlanArgs parse_plan_args(std::span<const std::string_view> args);

// What is wrong with NAME as the file to write beside the file read, or
// nothing: it must be a plain file name (no "/", not empty, "." or ".."),
// neither "config.txt" nor read_name (the file read's own name), nor the
// name of a temporary file of the crash-safe write.
std::optional<std::string> check_write_name(std::string_view name, std::string_view read_name);

// "usage: bootclock-plan [--config FILE] ..." on one line, without a line feed.
std::string_view plan_usage();

// The text of --help.
std::string_view plan_help();

} // namespace bootclock
