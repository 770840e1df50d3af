#pragma once

#include <string>
#include <string_view>

namespace bootclock {

// Removes the program's blocks from a configuration text. First, precisely,
// inside the first "[all]" section (the section path); only if that changes
// nothing, line by line over the whole text with the ten line patterns (the
// pattern path), followed by collapsing runs of empty lines. Logs each step.
std::string remove_settings_from_config(std::string_view config_content, bool debug_mode);

// The section path's core: removes, left to right, every stretch from
// "#UC8776832" to the first later "mm_update=" + decimal digits, inclusive.
std::string remove_marked_stretches(std::string_view section);

// Replaces every non-overlapping occurrence of `from` (found left to right) by
// `to`, in time linear in the size of text and pattern. `from` must not be empty.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

// Replaces every run of two or more line feeds by exactly two.
std::string collapse_empty_lines(std::string_view text);
void collapse_empty_lines_in_place(std::string& text);

} // namespace bootclock
