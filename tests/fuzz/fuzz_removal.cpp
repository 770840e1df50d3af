// Fuzz target: removing the program's settings from a configuration text.
//
// Properties:
// - the result is valid UTF-8 and is the input with characters deleted, never
//   one added or changed (so it also never grows);
// - appending a freshly composed settings block or lotto record to a text that
//   holds no block and no line the removal takes, then removing, gives back
//   that text up to its runs of empty lines; appended the way the program
//   appends a settings block (after an "[all]" line when the text ends under a
//   conditional filter), removing gives back the text with that "[all]" line.

#include "bootconfig/settings_block.h"
#include "bootconfig/settings_removal.h"
#include "common/debug_log.h"
#include "fuzz_support.h"

using namespace bootclock;
using namespace bootclock::fuzz;

namespace {

// The block appended in the round trip, chosen by one byte of the input.
std::string fresh_block(unsigned selector) {
    constexpr std::string_view timestamp = "20261215073000";
    switch (selector % 5) {
    case 0:
        return compose_settings_block(Profile::standard, timestamp, false);
    case 1:
        return compose_settings_block(Profile::standard, timestamp, true);
    case 2:
        return compose_settings_block(Profile::extreme, timestamp, false);
    case 3:
        return compose_settings_block(Profile::extreme, timestamp, true);
    default:
        return compose_lotto_record(timestamp);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    set_debug_output(null_sink());
    const std::string text = config_text_from(as_bytes(data, size));

    const std::string removed = remove_settings_from_config(text, true);
    FUZZ_CHECK(is_valid_utf8(removed));
    FUZZ_CHECK(is_subsequence(removed, text));

    const std::string base = harmless_lines_of(text);
    const unsigned selector = size > 0 ? data[size - 1] : 0;
    const std::string block = fresh_block(selector);
    const std::string back = remove_settings_from_config(base + block, false);
    FUZZ_CHECK(without_empty_line_runs(back) == without_empty_line_runs(base));

    const std::string appended = append_settings_block(base, block, false);
    const std::string_view front =
        std::string_view(appended).substr(0, appended.size() - block.size());
    FUZZ_CHECK(front.substr(0, base.size()) == base);
    FUZZ_CHECK(front.size() == base.size() || front.ends_with("[all]"));
    FUZZ_CHECK(without_empty_line_runs(remove_settings_from_config(appended, false)) ==
               without_empty_line_runs(front));
    FUZZ_CHECK(without_empty_line_runs(remove_settings_from_config(base, false)) ==
               without_empty_line_runs(base));
    return 0;
}
