#pragma once

// What the board firmware applies from a config.txt, as far as the tests need
// it: the value of a key in force on a given board model, under the file's
// conditional filters.
//
// A section header line is one whose first character other than blanks is "["
// and which holds a "]" after it; its filter is the text in between, without
// surrounding blanks. "[all]" ends every filter. A model filter replaces the
// model filter before it; any other filter ([none], [EDID=...], [gpio4=1],
// serial numbers and the like) counts as never matching and stays in force
// until the next "[all]". A line "key=value" applies where the filters in
// force match the board; the last one that applies gives the key's value.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bootclock::testing {

// A board as the firmware sees it: the name of its own model filter and
// every model filter whose sections it reads (a Pi 400 also reads [pi4]).
struct BoardModel {
    std::string name;
    std::vector<std::string> filters;
};

// Every board the model filters name: pi0, pi0w, pi02, pi1, pi2, pi3, pi3+,
// pi4, pi400, cm4, pi5, pi500 and cm5.
const std::vector<BoardModel>& board_models();

// Whether the filter is one of the model filters above.
bool is_model_filter(std::string_view filter);

// Every key and the value in force for it on the board.
std::map<std::string, std::string> settings_in_force(std::string_view config,
                                                     const BoardModel& board);

// Whether a line appended after the text (on a line of its own) applies on
// the board: the filters in force at the end of the text match it.
bool end_applies(std::string_view config, const BoardModel& board);

// The value in force for one key on the board; nothing when no line sets it.
std::optional<std::string> value_in_force(std::string_view config, const BoardModel& board,
                                          std::string_view key);

} // namespace bootclock::testing
