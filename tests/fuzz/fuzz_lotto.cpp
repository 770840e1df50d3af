// Fuzz target: the lotto record and the refresh of lotto timestamps.
//
// Properties:
// - the refresh keeps every line but the timestamp lines of lotto records (a
//   line that begins with "#", right after a line ending in the marker and
//   right before a line beginning with "mm_update=3"), which become "#" and
//   the new timestamp; the line count never changes;
// - refreshing twice with the same time is the same as refreshing once;
// - recording a lotto run appends exactly one fresh record, and a later
//   refresh restamps that record too;
// - valid UTF-8 in gives valid UTF-8 out.

#include "bootconfig/settings_block.h"
#include "common/debug_log.h"
#include "fuzz_support.h"

#include <vector>

using namespace bootclock;
using namespace bootclock::fuzz;

namespace {

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            lines.push_back(text.substr(start));
            return lines;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

void check_only_timestamp_lines_changed(std::string_view before, std::string_view after,
                                        std::string_view timestamp) {
    const auto old_lines = lines_of(before);
    const auto new_lines = lines_of(after);
    FUZZ_CHECK(old_lines.size() == new_lines.size());
    const std::string stamp = "#" + std::string(timestamp);
    for (std::size_t i = 0; i < old_lines.size(); ++i) {
        if (old_lines[i] == new_lines[i]) {
            continue;
        }
        FUZZ_CHECK(new_lines[i] == stamp);
        FUZZ_CHECK(starts_with(old_lines[i], "#"));
        FUZZ_CHECK(i > 0 && ends_with(old_lines[i - 1], settings_marker));
        FUZZ_CHECK(i + 1 < old_lines.size() && starts_with(old_lines[i + 1], "mm_update=3"));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    set_debug_output(null_sink());
    const std::string text = config_text_from(as_bytes(data, size));
    constexpr std::string_view first = "20261215073000";
    constexpr std::string_view second = "20270101000001";

    const std::string refreshed = update_lotto_timestamp(text, first, true);
    FUZZ_CHECK(is_valid_utf8(refreshed));
    check_only_timestamp_lines_changed(text, refreshed, first);
    FUZZ_CHECK(update_lotto_timestamp(refreshed, first, false) == refreshed);

    const std::string recorded = record_lotto_run(text, first, true);
    FUZZ_CHECK(recorded == text + compose_lotto_record(first));
    FUZZ_CHECK(detect_state(recorded).lotto_ran);
    const std::string restamped = update_lotto_timestamp(recorded, second, false);
    check_only_timestamp_lines_changed(recorded, restamped, second);
    FUZZ_CHECK(ends_with(restamped, compose_lotto_record(second)));
    return 0;
}
