#pragma once

// The planner's command line:
//   bootclock-plan [--config FILE] [--undo] [--extreme] [--lotto] [--force]
//                  [--singlecore] [--outcome lost|won|won-singlecore] [--write NAME]
//                  [--against FILE]
//   bootclock-plan [--config FILE] --current [--write NAME] [--against FILE]
//   bootclock-plan [--config FILE] --remove NAME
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
    bool current = false;               // --current: the text as it is
    std::optional<std::string> remove;  // --remove NAME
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
// --outcome needs --lotto and no --force. --current takes no planning switch
// (--undo, --extreme, --lotto, --force, --singlecore, --outcome); --remove
// none of them, nor --current, --write or --against. Values of --config,
// --write, --against and --remove must be valid UTF-8 (they are shown in the
// report); --write's and --remove's must pass check_write_name.
ParsedPlanArgs parse_plan_args(std::span<const std::string_view> args);

// What is wrong with NAME as the file to write (or remove, with option
// "--remove") beside the file read, or nothing: it must be a plain file name
// (no "/", not empty, "." or ".."), neither "config.txt" nor read_name (the
// file read's own name), nor the name of a temporary file of the crash-safe
// write. The message begins with the option.
std::optional<std::string> check_write_name(std::string_view name, std::string_view read_name,
                                            std::string_view option = "--write");

// "usage: bootclock-plan [--config FILE] ..." on one line, without a line feed.
std::string_view plan_usage();

// The text of --help.
std::string_view plan_help();

} // namespace bootclock
