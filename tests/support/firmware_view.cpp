/*
 * Evaluates the text of a config.txt for one board model. A single pass over the lines,
 * read_config, keeps the filters in force and hands each setting that applies to a callback. The
 * public queries share that pass and differ in what they keep of it: the last value of each key,
 * or the filters left at the end. The board table serves twice: its names decide which headers are
 * model filters, and a board's own list decides which of those it matches.
 */
#include "firmware_view.h"

#include <algorithm>

namespace bootclock::testing {

namespace {

constexpr std::string_view blanks = " \t";

// The result is a view into the text passed in, so it lives no longer than that text. Only spaces
// and tabs are cut; a carriage return stays.
std::string_view trimmed(std::string_view text) {
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// The filters in force while the firmware reads the file.
struct Filters {
    std::optional<std::string> model; // the last model filter since [all]
    bool other = false;               // a filter that never matches since [all]

    void enter(std::string_view filter) {
        if (filter == "all") {
            *this = {};
        } else if (is_model_filter(filter)) {
            // The flag `other` is left as it is: after "[none]" and then "[pi4]" nothing matches,
            // not even on a Pi 4.
            model = std::string(filter);
        } else {
            other = true;
        }
    }

    bool match(const BoardModel& board) const {
        if (other) {
            return false;
        }
        // Without a model filter every board matches. With "pi4" in force, pi400 matches because
        // its list holds pi4; with "pi400" in force, pi4 does not.
        return !model ||
               std::find(board.filters.begin(), board.filters.end(), *model) != board.filters.end();
    }
};

} // namespace

const std::vector<BoardModel>& board_models() {
    static const std::vector<BoardModel> boards = {
        {"pi0", {"pi0"}},          {"pi0w", {"pi0", "pi0w"}}, {"pi02", {"pi0", "pi0w", "pi02"}},
        {"pi1", {"pi1"}},          {"pi2", {"pi2"}},          {"pi3", {"pi3"}},
        {"pi3+", {"pi3", "pi3+"}}, {"pi4", {"pi4"}},          {"pi400", {"pi4", "pi400"}},
        {"cm4", {"pi4", "cm4"}},   {"pi5", {"pi5"}},          {"pi500", {"pi5", "pi500"}},
        {"cm5", {"pi5", "cm5"}},
    };
    return boards;
}

bool is_model_filter(std::string_view filter) {
    const auto& boards = board_models();
    return std::any_of(boards.begin(), boards.end(),
                       [&](const BoardModel& board) { return board.name == filter; });
}

namespace {

// Reads the text as the firmware does, line by line, and gives every setting
// that applies on the board to `apply`; returns the filters in force at the end.
template <typename Apply>
Filters read_config(std::string_view config, const BoardModel& board, Apply apply) {
    Filters filters;
    std::size_t start = 0;
    while (start < config.size()) {
        std::size_t end = config.find('\n', start);
        if (end == std::string_view::npos) {
            end = config.size();
        }
        const std::string_view line = trimmed(config.substr(start, end - start));
        // Moves on before the `continue` branches below, which would otherwise read the same line
        // forever. For a last line without a line feed, start becomes size + 1 and the loop ends.
        start = end + 1;
        if (line.starts_with('[')) {
            const std::size_t close = line.find(']');
            // A "[" line without "]" is no header: it leaves the filters alone and falls through
            // to the check for a setting.
            if (close != std::string_view::npos) {
                filters.enter(trimmed(line.substr(1, close - 1)));
                continue;
            }
        }
        // The first "=" splits the line, so "a=b=c" gives the key "a" and the value "b=c".
        const std::size_t equals = line.find('=');
        if (line.starts_with('#') || equals == std::string_view::npos || !filters.match(board)) {
            continue;
        }
        apply(trimmed(line.substr(0, equals)), trimmed(line.substr(equals + 1)));
    }
    return filters;
}

} // namespace

std::map<std::string, std::string> settings_in_force(std::string_view config,
                                                     const BoardModel& board) {
    std::map<std::string, std::string> settings;
    read_config(config, board, [&](std::string_view key, std::string_view value) {
        // Assignment overwrites, which is what makes the last line that applies win; an insert
        // would keep the first.
        settings[std::string(key)] = std::string(value);
    });
    return settings;
}

bool end_applies(std::string_view config, const BoardModel& board) {
    return read_config(config, board, [](std::string_view, std::string_view) {}).match(board);
}

std::optional<std::string> value_in_force(std::string_view config, const BoardModel& board,
                                          std::string_view key) {
    const auto settings = settings_in_force(config, board);
    const auto found = settings.find(std::string(key));
    if (found == settings.end()) {
        return std::nullopt;
    }
    return found->second;
}

} // namespace bootclock::testing
