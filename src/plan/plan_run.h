#pragma once

// The planner as a program: the command line, the file read, the plan, the
// optional write and the report, or the removal of a file beside the file
// read. The only part of it that touches the system.

#include <span>
#include <string>
#include <string_view>

namespace bootclock {

// The path of the file written with --write NAME: NAME in the directory of
// the file read, spelt with that file's own directory part ("NAME" alone
// when it has none).
std::string write_path_beside(std::string_view read_path, std::string_view name);

// The whole program with the arguments after its name: prints the report on
// standard output and returns 0, or prints one line "bootclock-plan: ..." on
// standard error and returns 1 (the file cannot be read, is not a regular
// file or not UTF-8, the write or the removal failed, or what --remove names
// is not a regular file) or 2 (a usage error, followed by the usage line).
int plan_main(std::span<const std::string_view> args);

} // namespace bootclock
