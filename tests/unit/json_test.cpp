/*
 * Checks the JSON text helpers against fixed output: which characters of a string are escaped and
 * how, and the two words for a truth value.
 */
#include "common/json.h"

#include <gtest/gtest.h>

#include <string>

namespace bootclock {
namespace {

TEST(JsonString, EscapesQuotesBackslashesAndControlCharacters) {
    struct Case {
        std::string text;
        std::string json;
    };
    // The length 4 given with the text that holds a NUL keeps its four characters; built from the
    // literal alone, the string would end at that NUL and be empty.
    const Case cases[] = {
        {"", R"("")"},
        {"arm_freq=400", R"("arm_freq=400")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"one\ntwo\n", R"("one\ntwo\n")"},
        {"\t[all]", R"("\t[all]")"},
        {"\r", R"("\u000d")"},
        {std::string("\0\x01\x1f ", 4), R"("\u0000\u0001\u001f ")"},
        {"\x7f", "\"\x7f\""},
        // UTF-8 is copied as it stands.
        {"# R\xc3\xa9glages \xe2\x82\xac \xf0\x9f\x8d\x93", "\"# R\xc3\xa9glages \xe2\x82\xac "
                                                            "\xf0\x9f\x8d\x93\""},
        {"</script>", R"("</script>")"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(json_string(c.text), c.json) << c.json;
    }
}

TEST(JsonBool, IsLowerCase) {
    EXPECT_EQ(json_bool(true), "true");
    EXPECT_EQ(json_bool(false), "false");
}

} // namespace
} // namespace bootclock
