#include "bootconfig/config_comparison.h"

#include "bootconfig/settings_block.h"

namespace bootclock {

namespace {

constexpr std::string_view blanks = " \t";

// The lines of a text one by one, each without its line feed. A text that
// ends in a line feed has no empty line after it.
class LineReader {
  public:
    explicit LineReader(std::string_view text) : text_(text) {}

    bool next(std::string_view& line) {
        if (pos_ >= text_.size()) {
            return false;
        }
        const std::size_t end = text_.find('\n', pos_);
        const std::size_t line_end = end == std::string_view::npos ? text_.size() : end;
        line = text_.substr(pos_, line_end - pos_);
        pos_ = line_end + 1;
        return true;
    }

    // Whether the line last given ended in a line feed.
    bool ended() const {
        return pos_ <= text_.size();
    }

  private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

// The lines of a text without its empty lines and the timestamp lines of its
// blocks.
class SignificantLines {
  public:
    explicit SignificantLines(std::string_view text) : lines_(text) {}

    bool next(std::string_view& line) {
        while (lines_.next(line)) {
            const bool timestamp = after_marker_ && line.starts_with('#');
            // As update_lotto_timestamp finds them: a line that ends with
            // the marker.
            after_marker_ = line.ends_with(settings_marker);
            if (!line.empty() && !timestamp) {
                return true;
            }
        }
        return false;
    }

    // A last line without its line feed differs from one with it.
    bool ended() const {
        return lines_.ended();
    }

  private:
    LineReader lines_;
    bool after_marker_ = false;
};

// The lines of a text that the firmware reads.
class FirmwareLines {
  public:
    explicit FirmwareLines(std::string_view text) : lines_(text) {}

    bool next(std::string_view& line) {
        while (lines_.next(line)) {
            if (is_firmware_line(line)) {
                return true;
            }
        }
        return false;
    }

    // The firmware reads a last line without its line feed all the same.
    bool ended() const {
        return true;
    }

  private:
    LineReader lines_;
};

// Whether two readers give the same lines.
template <typename Reader> bool same_lines(std::string_view a, std::string_view b) {
    Reader left(a);
    Reader right(b);
    for (;;) {
        std::string_view left_line;
        std::string_view right_line;
        const bool has_left = left.next(left_line);
        const bool has_right = right.next(right_line);
        if (has_left != has_right) {
            return false;
        }
        if (!has_left) {
            return true;
        }
        if (left_line != right_line || left.ended() != right.ended()) {
            return false;
        }
    }
}

} // namespace

bool same_apart_from_timestamps(std::string_view a, std::string_view b) {
    return same_lines<SignificantLines>(a, b);
}

bool is_firmware_line(std::string_view line) {
    const std::size_t first = line.find_first_not_of(blanks);
    if (first == std::string_view::npos) {
        return false;
    }
    const std::string_view rest = line.substr(first);
    return !rest.starts_with('#') && !rest.starts_with("mm_update=");
}

bool same_firmware_lines(std::string_view a, std::string_view b) {
    return same_lines<FirmwareLines>(a, b);
}

} // namespace bootclock
