/*
 * Turns the planner's command line into a PlanArgs, a request for help or an error message.
 * parse_plan_args walks the arguments once, with take_value fetching option values, and checks how
 * options combine only after the walk, so their order on the command line does not matter there.
 * Errors are returned as text in ParsedPlanArgs, and the first one found ends the parsing. The
 * names given to --write and --remove are judged last, by check_write_name.
 */
#include "plan/plan_args.h"

#include "common/atomic_file.h"
#include "common/utf8.h"

namespace bootclock {

namespace {

constexpr std::string_view usage_text =
    "usage: bootclock-plan [--config FILE] [--undo] [--extreme] [--lotto] [--force] "
    "[--singlecore] [--outcome lost|won|won-singlecore] [--current] [--write NAME] "
    "[--against FILE] [--remove NAME]";

constexpr std::string_view help_text =
    R"(Usage: bootclock-plan [--config FILE] [--undo] [--extreme] [--lotto] [--force]
                      [--singlecore] [--outcome lost|won|won-singlecore] [--write NAME]
                      [--against FILE]
       bootclock-plan [--config FILE] --current [--write NAME] [--against FILE]
       bootclock-plan [--config FILE] --remove NAME
       bootclock-plan --help | -h

Shows, as one JSON object on standard output, what earlier bootclock runs left
in config.txt and what a bootclock run with the given switches would write
there, with bootclock's own decision. Changes nothing unless --write or
--remove is given, and never remounts anything.

  --config FILE   read FILE instead of the boot directory's config.txt
  --undo, --extreme, --lotto, --force, --singlecore
                  the switches of the bootclock run to plan
  --outcome lost|won|won-singlecore
                  with --lotto and without --force: plan the run whose draw
                  ends so, instead of drawing
  --current       plan the text as it is, without a bootclock run: with
                  --write NAME, a copy of it goes to NAME
  --write NAME    write the planned text, crash-safely, to the file NAME
                  beside the file read (for example tryboot.txt)
  --against FILE  also read FILE and report whether it holds the text read,
                  apart from timestamps, and whether the firmware's lines
                  differ between the two
  --remove NAME   remove the regular file NAME beside the file read,
                  crash-safely, and print {"removed": PATH}, or
                  {"removed": null} when there is none; takes no other
                  option but --config
  --help, -h      show this text

Exit status: 0 on success, 1 when a file cannot be read, is not a regular
file or not valid UTF-8, or the write or the removal fails; 2 for a usage
error.
)";

// Takes the value of an option from the next argument.
bool take_value(std::span<const std::string_view> args, std::size_t& i, std::string_view option,
                std::optional<std::string>& value, std::string& error) {
    // A filled optional marks the option as already seen, so an empty first value counts too.
    // Settings switches and --current have no such test and may be repeated.
    if (value) {
        error = std::string(option) + " is given twice";
        return false;
    }
    if (i + 1 >= args.size()) {
        error = std::string(option) + " needs a value";
        return false;
    }
    // Advancing the caller's index makes its loop skip the value. The text is taken as it is, even
    // when it looks like an option: --write --undo asks for a file named --undo.
    const std::string_view text = args[++i];
    // The result is an optional offset, so a bad byte at offset 0 also counts as a failure.
    if (find_invalid_utf8(text)) {
        error = std::string(option) + ": the value is not valid UTF-8";
        return false;
    }
    value = std::string(text);
    return true;
}

ParsedPlanArgs usage_error(std::string message) {
    return {std::nullopt, false, std::move(message)};
}

// The first planning switch or option given, in bootclock's order, or none.
std::optional<std::string_view> first_planning_option(const PlanArgs& parsed) {
    const Switches& s = parsed.switches;
    const std::pair<std::string_view, bool> given[] = {
        {"--undo", s.undo},
        {"--extreme", s.extreme},
        {"--lotto", s.lotto},
        {"--force", s.force},
        {"--singlecore", s.singlecore},
        {"--outcome", parsed.outcome.has_value()},
    };
    // Table order decides which option the message names: --lotto --undo --current complains about
    // --undo.
    for (const auto& [name, is_given] : given) {
        if (is_given) {
            return name;
        }
    }
    return std::nullopt;
}

// What --current or --remove cannot be given with, or nothing.
std::optional<std::string> check_combinations(const PlanArgs& parsed) {
    // With --current given as well, the message is still about --remove, which is tested first.
    // Planning options are named before --current, --write and --against; --config is not tested
    // and stays allowed.
    if (parsed.remove) {
        std::optional<std::string_view> other = first_planning_option(parsed);
        if (!other && parsed.current) {
            other = "--current";
        } else if (!other && parsed.write) {
            other = "--write";
        } else if (!other && parsed.against) {
            other = "--against";
        }
        if (other) {
            return "--remove cannot be given with " + std::string(*other);
        }
    } else if (parsed.current) {
        // --write and --against are not tested here, since they apply to the unchanged text as
        // well.
        if (const auto other = first_planning_option(parsed)) {
            return "--current plans the text as it is: it cannot be given with " +
                   std::string(*other);
        }
    }
    return std::nullopt;
}

} // namespace

// Returns the complaint, or nothing for an acceptable name. Both calls in parse_plan_args pass
// config.txt as the read name, so ruling out the name of another file being read takes a call with
// that name.
std::optional<std::string> check_write_name(std::string_view name, std::string_view read_name,
                                            std::string_view option) {
    const std::string subject = std::string(option) + " NAME must ";
    // The name must stay in the directory of the file read: sub/tryboot.txt is refused,
    // tryboot.txt passes.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
        return subject + "be a plain file name in the directory of the file read, not '" +
               std::string(name) + "'";
    }
    if (name == "config.txt" || name == read_name) {
        return subject + "not be the file read or config.txt, not '" + std::string(name) + "'";
    }
    if (is_any_temporary_file_name(name)) {
        return subject + "not be the name of a temporary file, not '" + std::string(name) + "'";
    }
    return std::nullopt;
}

ParsedPlanArgs parse_plan_args(std::span<const std::string_view> args) {
    PlanArgs parsed;
    Switches& s = parsed.switches;
    std::optional<std::string> outcome_name;
    std::string error;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        // Settings switches take no value and are tried first; what is left must match one of the
        // options below.
        if (take_settings_switch(arg, s)) {
            continue;
        }
        if (arg == "--help" || arg == "-h") {
            // Help wins over whatever follows but not over an earlier error: --help --bogus shows
            // the help, --bogus --help is a usage error.
            return {std::nullopt, true, {}};
        } else if (arg == "--current") {
            parsed.current = true;
        } else if (arg == "--remove") {
            if (!take_value(args, i, arg, parsed.remove, error)) {
                return usage_error(error);
            }
        } else if (arg == "--config") {
            if (!take_value(args, i, arg, parsed.config, error)) {
                return usage_error(error);
            }
        } else if (arg == "--write") {
            if (!take_value(args, i, arg, parsed.write, error)) {
                return usage_error(error);
            }
        } else if (arg == "--against") {
            if (!take_value(args, i, arg, parsed.against, error)) {
                return usage_error(error);
            }
        } else if (arg == "--outcome") {
            if (!take_value(args, i, arg, outcome_name, error)) {
                return usage_error(error);
            }
            // parse_outcome knows only the three drawn outcomes, so refresh is refused like a
            // misspelling.
            parsed.outcome = parse_outcome(*outcome_name);
            if (!parsed.outcome) {
                return usage_error("--outcome must be lost, won or won-singlecore, not '" +
                                   *outcome_name + "'");
            }
        } else {
            return usage_error("unknown argument '" + std::string(arg) + "'");
        }
    }
    // Runs before the narrower tests, so --remove x --outcome won is reported as a forbidden
    // combination rather than as a missing --lotto.
    if (auto problem = check_combinations(parsed)) {
        return usage_error(std::move(*problem));
    }
    if (parsed.outcome && (!s.lotto || s.force)) {
        return usage_error("--outcome needs --lotto and no --force");
    }
    // take_value accepts an empty string as a value, so it is caught here.
    if (parsed.config && parsed.config->empty()) {
        return usage_error("--config needs a file name");
    }
    if (parsed.against && parsed.against->empty()) {
        return usage_error("--against needs a file name");
    }
    // An empty name needs no test of its own: check_write_name refuses it.
    if (parsed.write) {
        if (auto problem = check_write_name(*parsed.write, "config.txt")) {
            return usage_error(std::move(*problem));
        }
    }
    if (parsed.remove) {
        if (auto problem = check_write_name(*parsed.remove, "config.txt", "--remove")) {
            return usage_error(std::move(*problem));
        }
    }
    return {std::move(parsed), false, {}};
}

// The view refers to a string literal and stays valid for the whole run, as does that of
// plan_help.
std::string_view plan_usage() {
    return usage_text;
}

std::string_view plan_help() {
    return help_text;
}

} // namespace bootclock
