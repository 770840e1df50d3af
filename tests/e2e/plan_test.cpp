// End-to-end cases of bootclock-plan: the real program on a simulated board
// (board.sh), as root unless said otherwise. Each case checks the exit
// status, standard error, the report on standard output and that nothing on
// the board changed but the one file the program was asked to write. Where a
// case plans a run, bootclock itself then runs with the same switches on the
// same board and must write exactly the planned text.

#include "board_runner.h"

#include "common/json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace bootclock::e2e {
namespace {

// The planner under test: BOOTCLOCK_PLAN_BIN when set (a packaged one), else
// the one built here.
std::string plan_binary() {
    // An empty variable counts as unset, so BOOTCLOCK_PLAN_BIN="" still tests the planner built
    // here and does not try to run a program without a name.
    const char* from_env = std::getenv("BOOTCLOCK_PLAN_BIN");
    return from_env != nullptr && *from_env != '\0' ? from_env : BOOTCLOCK_E2E_PLAN_BINARY;
}

// The NUL is added as a char of its own: a string made from a literal ends at the first NUL, so
// one written inside the quotes would be lost. Model strings in a device tree end in this byte.
const std::string pi4_model = std::string("Raspberry Pi 4 Model B Rev 1.4") + '\0';
// The cases compare standard error as a whole, so this must match the program's text to the byte,
// the closing newline included. It stands after the message in the usage errors, which end with
// status 2; failures with status 1 come without it.
const std::string usage_line =
    "usage: bootclock-plan [--config FILE] [--undo] [--extreme] [--lotto] [--force] "
    "[--singlecore] [--outcome lost|won|won-singlecore] [--current] [--write NAME] "
    "[--against FILE] [--remove NAME]\n";
// Serves both as the file's content on the board and as the expected value afterwards. Several
// cases aim a link, a write or a removal at cmdline.txt and then look for exactly these bytes.
const std::string cmdline = "console=serial0,115200 console=tty1 root=PARTUUID=1 rootwait\n";

// The member "lines" of the state of a text with bootclock's extreme block
// with the core lines.
const std::string extreme_core_lines =
    "[{\"name\": \"arm_freq\", \"value\": \"400\"}, {\"name\": \"gpu_freq\", \"value\": "
    "\"150\"}, {\"name\": \"core_freq\", \"value\": \"150\"}, {\"name\": \"sdram_freq\", "
    "\"value\": \"250\"}, {\"name\": \"over_voltage\", \"value\": \"-4\"}, {\"name\": "
    "\"arm_control\", \"value\": \"0x1\"}]";

// The fixture is read once, on the first call, and the static keeps it for the rest of the
// program, so the reference returned stays valid and every case compares with the same bytes.
const std::string& sample() {
    static const std::string text = read_whole_file(BOOTCLOCK_E2E_FIXTURES "/config-rpios.txt");
    return text;
}

// A board with the sample config.txt and a cmdline.txt beside it.
BoardSpec plan_board(bool read_only = true) {
    // The boot partition is read-only unless a case asks otherwise, so a planner that wrote or
    // remounted where it should only read would show up. Cases that expect a file to be written or
    // removed pass false.
    BoardSpec board;
    board.binary = plan_binary();
    board.model = pi4_model;
    board.config = sample();
    board.read_only = read_only;
    board.files = {{"/boot/firmware/cmdline.txt", cmdline}};
    return board;
}

// The name becomes the last part of a path under the output directory. The runs here each use a
// name of their own, made of a prefix for the test and the name of the case; a new case should
// keep to that, so that two runs do not share a path.
BoardResult run(const BoardSpec& board, const std::vector<std::string>& args,
                const std::string& name) {
    return run_on_board(board, args, BOOTCLOCK_E2E_OUT_DIR "/plan/" + name);
}

// The JSON text of a top-level member of the report (one member a line).
std::optional<std::string> member(const std::string& report, const std::string& key) {
    // The newline and exactly two spaces tie the match to the top level. The "path" inside the
    // member "against" follows a brace, not a line start, and a newline inside a JSON string is
    // written as an escape, so quoted text cannot match either.
    const std::string start = "\n  " + json_string(key) + ": ";
    const auto pos = report.find(start);
    if (pos == std::string::npos) {
        return std::nullopt;
    }
    const auto begin = pos + start.size();
    const auto end = report.find('\n', begin);
    // If no newline follows, end is npos and the count is huge; substr then cuts it to what is
    // left of the report.
    std::string value = report.substr(begin, end - begin);
    // All members but the last end in a comma, so "writes": true, gives true. A string value ends
    // in its quote, so a comma inside the text is never taken off.
    if (!value.empty() && value.back() == ',') {
        value.pop_back();
    }
    return value;
}

// The text of a JSON string as the report writes it (its escapes only).
std::string unescape(const std::string& json) {
    // This check records a failure and goes on, so the loop below must cope with a text that is
    // too short or not quoted.
    EXPECT_TRUE(json.size() >= 2 && json.front() == '"' && json.back() == '"') << json;
    std::string out;
    // Starts after the opening quote and stops before the closing one. The bound is written as i +
    // 1 < size because size() - 1 would wrap round to a huge number for an empty text.
    for (std::size_t i = 1; i + 1 < json.size(); ++i) {
        if (json[i] != '\\') {
            out += json[i];
            continue;
        }
        // Steps onto the character after the backslash, so that an escaped backslash or quote is
        // used up here and is not read again as the start of another escape.
        const char c = json[++i];
        if (c == 'n') {
            out += '\n';
        } else if (c == 't') {
            out += '\t';
        } else if (c == 'u') {
            out += static_cast<char>(std::stoi(json.substr(i + 1, 4), nullptr, 16));
            i += 4;
        } else {
            // The quote and the backslash stand for themselves once the escaping backslash is
            // dropped.
            out += c;
        }
    }
    return out;
}

// Gives the planned text in plain bytes, ready to compare with a file. A report without the member
// fails the test here and yields an empty string, so callers need no check of their own.
std::string after_text(const BoardResult& r) {
    const auto after = member(r.out, "after");
    EXPECT_TRUE(after) << r.out;
    return after ? unescape(*after) : std::string();
}

// The board's files other than config.txt are as they were, and the boot
// directory holds nothing new but the names given.
void expect_board_unchanged(const BoardSpec& board, const BoardResult& r,
                            std::vector<std::string> new_names = {}) {
    // Both sides come from the same run. They are compared as bytes, so even a change of line
    // endings in config.txt would fail.
    EXPECT_EQ(r.config_after, r.config_before) << "config.txt";
    for (const auto& [path, bytes] : board.files) {
        // A file is exempt by its last path component alone, whatever its directory. Callers that
        // expect a write name the file in new_names and check its content themselves.
        const bool written = std::find(new_names.begin(), new_names.end(),
                                       path.substr(path.rfind('/') + 1)) != new_names.end();
        if (!written) {
            // at() throws when the run brought back nothing for the path, which fails the test
            // too, so a file that was never collected cannot pass unnoticed.
            EXPECT_EQ(r.files_after.at(path), bytes) << path;
        }
    }
    // Builds the expected listing from the two standing files, the board's nodes and new_names.
    // Other entries of board.files are not added, so one in the boot directory must be given in
    // new_names. Nodes are added by last component without a look at their directory, so this
    // suits boards whose nodes sit in the boot directory. Links are not known here at all; tests
    // with links compare the listing themselves.
    std::vector<std::string> names = {"cmdline.txt", "config.txt"};
    for (const auto& [path, kind] : board.nodes) {
        names.push_back(path.substr(path.rfind('/') + 1));
    }
    names.insert(names.end(), new_names.begin(), new_names.end());
    // Sorted because the vectors are compared element by element, and made unique because a name
    // can come from more than one source, such as a node that is also in new_names.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    // The list above describes a board whose boot directory is /boot/firmware. An extra name
    // there, such as a temporary file left behind, makes the vectors differ.
    if (board.partition == "/boot/firmware") {
        EXPECT_EQ(r.config_dir_names, names) << "the boot directory afterwards";
    }
}

// ---------------------------------------------------------------------------
// Reading and reporting.

TEST(PlanEndToEnd, ReportsTheBootDirectorysConfigAndWhatARunWrites) {
    // The planner's text for each set of switches is what bootclock then
    // writes on the same board. With --lotto and --force a draw of each run
    // decides the core lines: both texts are then one of the two that the
    // switches without --lotto and --force, with and without --singlecore,
    // write.
    const std::vector<std::vector<std::string>> switch_sets = {{"--extreme"},
                                                               {},
                                                               {"--singlecore"},
                                                               {"--extreme", "--singlecore"},
                                                               {"--extreme", "--lotto", "--force"}};
    // Keyed by the joined name: {"--extreme"} is stored under "switches--extreme" and
    // {"--extreme", "--singlecore"} under "switches--extreme--singlecore". The lookups below spell
    // out these two keys, so the way names are built and the keys must change together.
    std::map<std::string, std::string> planned_texts;
    for (const auto& switches : switch_sets) {
        std::string name = "switches";
        for (const auto& s : switches) {
            name += s;
        }
        SCOPED_TRACE(name);
        BoardSpec board = plan_board();
        const BoardResult r = run(board, switches, name);
        // GTEST_SKIP returns from the whole test, not just from this turn of the loop. It has to
        // come before the checks, as a run that was skipped has no status or report to compare.
        if (r.skipped) {
            GTEST_SKIP() << r.skip_reason;
        }
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(member(r.out, "path"), "\"/boot/firmware/config.txt\"");
        EXPECT_EQ(member(r.out, "before"), json_string(sample()));
        // The sample holds nothing from bootclock, so the state is the empty one: no profile, no
        // timestamp and an empty list of lines.
        EXPECT_EQ(member(r.out, "state"), "{\"profile\": \"none\", \"singlecore\": false, "
                                          "\"lotto\": false, \"timestamp\": null, \"lines\": []}");
        EXPECT_EQ(member(r.out, "writes"), "true");
        EXPECT_EQ(member(r.out, "changes"), "true");
        EXPECT_EQ(member(r.out, "settings"), "true");
        EXPECT_EQ(member(r.out, "draw"), "null");
        EXPECT_EQ(member(r.out, "written"), "null");
        EXPECT_EQ(member(r.out, "against"), "null");
        // Pins the outer shape, with one member to a line, a closing brace on its own line and a
        // final newline. member() relies on this layout.
        EXPECT_TRUE(r.out.starts_with("{\n  \"path\": ") && r.out.ends_with("\n}\n")) << r.out;
        EXPECT_EQ(r.mount_state, "ro") << "never remounted";
        expect_board_unchanged(board, r);
        // The planner and bootclock run one after the other and may stamp different seconds, so
        // the stamps are masked before the texts are compared, each text with the time span of its
        // own run.
        const std::string planned = mask_run_timestamps(after_text(r), r.time_before, r.time_after);

        board.binary.clear(); // bootclock itself
        // The board is otherwise the same, read_only included, so bootclock must get its text
        // written although the partition starts out mounted read-only.
        const BoardResult applied = run(board, switches, name + "-bootclock");
        EXPECT_EQ(applied.status, 0) << applied.err;
        // An assertion that ends the test, because the optional is dereferenced in the next
        // statement.
        ASSERT_TRUE(applied.config_after);
        const std::string written =
            mask_run_timestamps(*applied.config_after, applied.time_before, applied.time_after);
        const auto drawn = planned_texts.find("switches--extreme");
        const auto drawn_cores = planned_texts.find("switches--extreme--singlecore");
        // Without --lotto the outcome is fixed and the two texts must be equal. With it the two
        // runs draw separately, so each text is checked by itself against the two possible
        // results; planned and written may rightly differ from each other.
        if (std::find(switches.begin(), switches.end(), "--lotto") == switches.end()) {
            EXPECT_EQ(written, planned);
        } else if (drawn != planned_texts.end() && drawn_cores != planned_texts.end()) {
            for (const std::string& text : {planned, written}) {
                EXPECT_TRUE(text == drawn->second || text == drawn_cores->second) << text;
            }
        } else {
            // Reached only if the order of switch_sets is changed so that the lotto set runs
            // before the two sets it needs. It fails loudly rather than leaving the draw
            // unchecked.
            ADD_FAILURE() << "the sets without --lotto come first";
        }
        planned_texts[name] = planned;
    }
}

TEST(PlanEndToEnd, AnEarlierRunsStateAndAPlanThatChangesNothing) {
    BoardSpec board = plan_board();
    // The order matters: bootclock runs first to produce a config.txt with a real block, and the
    // planner then reads that text as its input.
    board.binary.clear();
    const BoardResult first = run(board, {"--extreme", "--singlecore"}, "state-first");
    if (first.skipped) {
        GTEST_SKIP() << first.skip_reason;
    }
    ASSERT_EQ(first.status, 0);
    ASSERT_TRUE(first.config_after);
    const std::string text = *first.config_after;
    const std::string stamp = mask_run_timestamps(text, first.time_before, first.time_after);
    // Masking must have changed something, which shows that the text carries a timestamp from this
    // run. The extraction below depends on that.
    ASSERT_NE(stamp, text);
    // The marker line, its newline and the next # are 12 characters together, 10 + 1 + 1, so line
    // is the position of the first digit. The timestamp is the 14 digits from there.
    const auto line = text.find("#UC8776832\n#") + 12;
    const std::string timestamp = text.substr(line, 14);

    board.binary = plan_binary();
    board.config = text;
    const BoardResult again = run(board, {"--extreme", "--singlecore"}, "state-again");
    EXPECT_EQ(again.status, 0) << again.err;
    // Everything here is read back out of the text: the switches of the first run as profile and
    // singlecore, the stamp cut out above, and the core lines in the order in which they stand.
    EXPECT_EQ(member(again.out, "state"), "{\"profile\": \"extreme\", \"singlecore\": true, "
                                          "\"lotto\": false, \"timestamp\": \"" +
                                              timestamp + "\", \"lines\": " + extreme_core_lines +
                                              "}");
    EXPECT_EQ(member(again.out, "switches"), "[\"--extreme\", \"--singlecore\"]");
    // writes and changes are separate answers. Repeating the same switches is still reported as a
    // run that writes, but as one that changes neither the text nor the settings.
    EXPECT_EQ(member(again.out, "writes"), "true");
    EXPECT_EQ(member(again.out, "changes"), "false");
    EXPECT_EQ(member(again.out, "settings"), "false");
    expect_board_unchanged(board, again);

    // Without --force and --outcome the draw is left to chance, yet changes must be false both
    // ways: a lost draw brings no switches, and a won one brings those the file already has. Hence
    // the exact check on changes and the choice of two for draw.
    const BoardResult lotto = run(board, {"--extreme", "--lotto", "--singlecore"}, "state-lotto");
    EXPECT_EQ(lotto.status, 0) << lotto.err;
    EXPECT_EQ(member(lotto.out, "changes"), "false");
    const auto draw = member(lotto.out, "draw");
    EXPECT_TRUE(draw == "{\"outcome\": \"lost\", \"switches\": null}" ||
                draw == "{\"outcome\": \"won\", \"switches\": [\"--extreme\", \"--singlecore\"]}")
        << draw.value_or("no draw");

    // The counterpart to the checks above: on the same text --undo has a block to take out, so
    // both members turn true and are shown not to be fixed at false.
    const BoardResult undo = run(board, {"--undo"}, "state-undo");
    EXPECT_EQ(member(undo.out, "changes"), "true");
    EXPECT_EQ(member(undo.out, "settings"), "true");
}

TEST(PlanEndToEnd, WhereTheFileIs) {
    // err is the complete standard error. path matters only for status 0, as a failed run gives no
    // report to hold it.
    struct Case {
        const char* name;
        std::string partition;
        std::vector<std::string> args;
        std::vector<std::pair<std::string, std::string>> files;
        int status;
        std::string err;
        std::string path; // in the report
    };
    // In config-relative the board does have a config.txt in /boot/firmware, and the run must
    // still fail: a relative FILE is taken as given and is not looked up in the boot directory.
    // The last case has no partition and no file, so the message lists the three directories
    // searched.
    const Case cases[] = {
        {"boot", "/boot", {}, {}, 0, "", "/boot/config.txt"},
        {"config-file",
         "/boot/firmware",
         {"--config", "/srv/my config.txt"},
         {{"/srv/my config.txt", "arm_64bit=1\n"}},
         0,
         "",
         "/srv/my config.txt"},
        {"config-relative",
         "/boot/firmware",
         {"--config", "config.txt"},
         {},
         1,
         "bootclock-plan: cannot open config.txt: No such file or directory\n",
         ""},
        {"config-missing",
         "/boot/firmware",
         {"--config", "/srv/absent.txt"},
         {},
         1,
         "bootclock-plan: cannot open /srv/absent.txt: No such file or directory\n",
         ""},
        {"not-found",
         "none",
         {},
         {},
         1,
         "bootclock-plan: no config.txt in /boot/firmware, /boot or /boot/efi\n",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BoardSpec board;
        board.binary = plan_binary();
        board.partition = c.partition;
        // Without a boot partition there is no place for a config.txt, so the member stays unset
        // and the search has to come up empty.
        if (c.partition != "none") {
            board.config = sample();
        }
        board.files = c.files;
        const BoardResult r = run(board, c.args, std::string("where-") + c.name);
        if (r.skipped) {
            GTEST_SKIP() << r.skip_reason;
        }
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        if (c.status == 0) {
            EXPECT_EQ(member(r.out, "path"), json_string(c.path));
        } else {
            // A failed run must leave standard output empty, so that a caller reading it never
            // gets half a report.
            EXPECT_EQ(r.out, "");
        }
        EXPECT_EQ(r.config_after, r.config_before);
    }
}

TEST(PlanEndToEnd, ReadsWithoutRootWhereTheFileAllows) {
    BoardSpec board = plan_board();
    // With the sample readable by others, planning needs no rights of its own; the run only reads.
    board.as_nobody = true;
    const BoardResult r = run(board, {"--extreme"}, "nobody");
    if (r.skipped) {
        GTEST_SKIP() << r.skip_reason;
    }
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(member(r.out, "changes"), "true");

    // The partition is made writable so that the refusal can come only from the user's rights. On
    // a read-only mount the error would be "Read-only file system" instead, which RefusedWrites
    // covers.
    board.read_only = false;
    const BoardResult write = run(board, {"--write", "tryboot.txt"}, "nobody-write");
    EXPECT_EQ(write.status, 1);
    EXPECT_TRUE(write.err.starts_with("bootclock-plan: cannot create a temporary file in "
                                      "/boot/firmware: Permission denied"))
        << write.err;
    EXPECT_EQ(write.out, "");
    expect_board_unchanged(board, write);
}

// Nothing that is not a regular file is read, and nothing waits on one: a
// FIFO without a writer would hold a plain read for ever (the board's time
// limit ends such a run with status 137).
TEST(PlanEndToEnd, RefusesWhatIsNotARegularUtf8File) {
    // config is optional because the first case needs the name config.txt for a FIFO. nodes pairs
    // a path with its kind, and files pairs a path with its bytes.
    struct Case {
        const char* name;
        std::optional<std::string> config;
        std::vector<std::pair<std::string, std::string>> nodes;
        std::vector<std::string> args;
        std::string err;
        std::vector<std::pair<std::string, std::string>> files;
    };
    // In the UTF-8 cases the offset counts bytes from 0: #, space and R are 0 to 2, so the byte E9
    // is at 3. It would open a three-byte sequence, but a g follows. In the source the escape ends
    // before that g because g is no hex digit. The --against cases keep a readable config.txt, so
    // the error can come only from the second file.
    const Case cases[] = {
        {"fifo",
         std::nullopt,
         {{"/boot/firmware/config.txt", "fifo"}},
         {},
         "bootclock-plan: cannot read /boot/firmware/config.txt: it is a FIFO, not a regular "
         "file\n",
         {}},
        {"fifo-given",
         sample(),
         {{"/srv/fifo", "fifo"}},
         {"--config", "/srv/fifo"},
         "bootclock-plan: cannot read /srv/fifo: it is a FIFO, not a regular file\n",
         {}},
        {"directory",
         sample(),
         {{"/srv/dir", "directory"}},
         {"--config", "/srv/dir"},
         "bootclock-plan: cannot read /srv/dir: it is a directory, not a regular file\n",
         {}},
        {"device",
         sample(),
         {},
         {"--config", "/dev/zero"},
         "bootclock-plan: cannot read /dev/zero: it is a character device, not a regular file\n",
         {}},
        {"not-utf8",
         "# R\xe9glages\ndtparam=audio=on\n",
         {},
         {},
         "bootclock-plan: cannot decode /boot/firmware/config.txt: not valid UTF-8 (invalid "
         "byte at offset 3)\n",
         {}},
        // The file of --against is read as the file read is, and named.
        {"against-missing",
         sample(),
         {},
         {"--extreme", "--against", "/srv/absent.txt"},
         "bootclock-plan: cannot open /srv/absent.txt: No such file or directory\n",
         {}},
        {"against-fifo",
         sample(),
         {{"/srv/fifo", "fifo"}},
         {"--extreme", "--against", "/srv/fifo"},
         "bootclock-plan: cannot read /srv/fifo: it is a FIFO, not a regular file\n",
         {}},
        {"against-directory",
         sample(),
         {{"/srv/dir", "directory"}},
         {"--against", "/srv/dir"},
         "bootclock-plan: cannot read /srv/dir: it is a directory, not a regular file\n",
         {}},
        {"against-not-utf8",
         sample(),
         {},
         {"--against", "/srv/before.txt"},
         "bootclock-plan: cannot decode /srv/before.txt: not valid UTF-8 (invalid byte at "
         "offset 3)\n",
         {{"/srv/before.txt", "# R\xe9glages\ndtparam=audio=on\n"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BoardSpec board;
        board.binary = plan_binary();
        board.config = c.config;
        board.nodes = c.nodes;
        board.files = c.files;
        // Turns a run stuck on a FIFO or on the endless /dev/zero into a failed status check
        // instead of a test that never ends.
        board.time_limit = 20;
        const BoardResult r = run(board, c.args, std::string("refused-") + c.name);
        if (r.skipped) {
            GTEST_SKIP() << r.skip_reason;
        }
        // These are failures to read, not usage errors: status 1, and one message with no usage
        // line after it.
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.config_after, r.config_before);
    }
}

// ---------------------------------------------------------------------------
// --against FILE.

// The text with its settings block's timestamp line (the line after the
// marker line) replaced by "#" and the given 14 digits.
std::string restamped(const std::string& text, const std::string& digits) {
    // Ends in the # that opens the timestamp line, so at + marker.size() is the first digit. The
    // first marker in the text is the one used.
    const std::string marker = "#UC8776832\n#";
    const auto at = text.find(marker);
    EXPECT_NE(at, std::string::npos) << text;
    std::string out = text;
    // The check above does not stop the function, so this guard is needed: adding to npos would
    // give a wrong position and spoil the text. Replacing as many characters as there are digits
    // keeps the length, so digits must be the full 14 for no old digit to remain.
    if (at != std::string::npos) {
        out.replace(at + marker.size(), digits.size(), digits);
    }
    return out;
}

// Puts a carriage return before every newline, so "a\nb\n" becomes "a\r\nb\r\n". The text must
// have plain newlines to begin with; one that already has CRLF would get a second carriage return.
std::string with_crlf(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == '\n') {
            out += '\r';
        }
        out += c;
    }
    return out;
}

// The report compares the text read with FILE's, read and decoded the same
// way; every other member is what the same plan without --against reports.
TEST(PlanEndToEnd, AgainstAnotherFile) {
    BoardSpec first_board = plan_board();
    first_board.binary.clear();
    const BoardResult first = run(first_board, {"--extreme"}, "against-bootclock");
    // This check also stands in for the runs in the loop below, which do not look at skipped
    // themselves.
    if (first.skipped) {
        GTEST_SKIP() << first.skip_reason;
    }
    ASSERT_EQ(first.status, 0);
    ASSERT_TRUE(first.config_after);
    const std::string written = *first.config_after;
    // If bootclock had changed nothing, the cases that expect "same": false could not hold, so the
    // test ends here with a clear reason.
    ASSERT_NE(written, sample());

    // switches is kept apart from against because each case runs twice, once with --against and
    // once without.
    struct Case {
        const char* name;
        std::string config;
        std::vector<std::pair<std::string, std::string>> files;
        std::vector<std::string> switches; // without --against
        std::string against;
        std::string report; // the member "against"
        std::vector<std::string> new_names;
    };
    // The first two cases compare the same pair of texts in both directions. A different timestamp
    // alone still counts as the same, and so do CRLF endings, as both files are decoded before
    // they are compared. The case with --lotto fixes the outcome: a free draw could differ between
    // the two runs and break the comparison of members.
    const Case cases[] = {
        {"before-against-written",
         sample(),
         {{"/srv/written.txt", written}},
         {"--extreme"},
         "/srv/written.txt",
         "{\"path\": \"/srv/written.txt\", \"same\": false, \"settings\": true}",
         {}},
        {"written-against-before",
         written,
         {{"/srv/before config.txt", sample()}},
         {},
         "/srv/before config.txt",
         "{\"path\": \"/srv/before config.txt\", \"same\": false, \"settings\": true}",
         {}},
        {"another-timestamp",
         written,
         {{"/srv/other.txt", restamped(written, "19991231235959")}},
         {"--extreme"},
         "/srv/other.txt",
         "{\"path\": \"/srv/other.txt\", \"same\": true, \"settings\": false}",
         {}},
        {"crlf",
         written,
         {{"/srv/crlf.txt", with_crlf(written)}},
         {"--undo"},
         "/srv/crlf.txt",
         "{\"path\": \"/srv/crlf.txt\", \"same\": true, \"settings\": false}",
         {}},
        {"itself",
         written,
         {},
         {"--extreme", "--lotto", "--outcome", "won"},
         "/boot/firmware/config.txt",
         "{\"path\": \"/boot/firmware/config.txt\", \"same\": true, \"settings\": false}",
         {}},
        // Read before the write: the file's text as it was.
        {"with-write",
         sample(),
         {{"/boot/firmware/tryboot.txt", written}},
         {"--singlecore", "--write", "tryboot.txt"},
         "/boot/firmware/tryboot.txt",
         "{\"path\": \"/boot/firmware/tryboot.txt\", \"same\": false, \"settings\": true}",
         {"tryboot.txt"}},
    };
    // "after" is left out because it holds a timestamp that can differ between the two runs; it is
    // compared with the stamps masked at the end of the loop. A member added to the report belongs
    // in this list as well.
    const char* const other_members[] = {"path",    "before",   "state", "switches", "writes",
                                         "changes", "settings", "draw",  "written"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A case that names no new file runs on a read-only partition; one that writes needs it
        // writable.
        BoardSpec board = plan_board(c.new_names.empty());
        board.config = c.config;
        board.files.insert(board.files.end(), c.files.begin(), c.files.end());
        std::vector<std::string> args = c.switches;
        args.insert(args.end(), {"--against", c.against});
        const BoardResult r = run(board, args, std::string("against-") + c.name);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(member(r.out, "against"), c.report);
        // Besides the value this fixes the place: "against" is the last member, with no comma
        // after it.
        EXPECT_TRUE(r.out.ends_with(",\n  \"against\": " + c.report + "\n}\n")) << r.out;
        expect_board_unchanged(board, r, c.new_names);
        if (!c.new_names.empty()) {
            // The path needs no entry in collect here, because the case already puts a file at
            // that name through board.files.
            EXPECT_EQ(r.files_after.at("/boot/firmware/tryboot.txt"), after_text(r));
        }

        // The same board and switches without --against give the reference report. Comparing whole
        // members proves that the option adds its own answer and influences no other.
        const BoardResult plain = run(board, c.switches, std::string("against-") + c.name + "-not");
        EXPECT_EQ(plain.status, 0) << plain.err;
        EXPECT_EQ(member(plain.out, "against"), "null");
        for (const char* key : other_members) {
            EXPECT_EQ(member(r.out, key), member(plain.out, key)) << key;
        }
        // Both texts are masked with one span, from before the first run to after the second, so
        // that the stamps of either run fall inside it.
        EXPECT_EQ(mask_run_timestamps(after_text(r), r.time_before, plain.time_after),
                  mask_run_timestamps(after_text(plain), r.time_before, plain.time_after));
    }
}

// ---------------------------------------------------------------------------
// --write NAME.

TEST(PlanEndToEnd, WritesThePlannedTextAndNothingElse) {
    // An old_tryboot without a value means that no file stands at the name beforehand; otherwise
    // its text must be replaced completely.
    struct Case {
        const char* name;
        std::optional<std::string> old_tryboot;
        std::vector<std::string> switches;
    };
    // The won draw is forced with --outcome to keep the case repeatable. The last case undoes a
    // text that has no block: the planned text must still be written over the old file, even
    // though there is nothing to undo.
    const Case cases[] = {
        {"new", std::nullopt, {"--extreme"}},
        {"replaced", "# an earlier trial\narm_freq=300\n", {"--singlecore"}},
        {"lotto-won", std::nullopt, {"--lotto", "--outcome", "won"}},
        {"undo-nothing", "old\n", {"--undo"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BoardSpec board = plan_board(false);
        if (c.old_tryboot) {
            board.files.emplace_back("/boot/firmware/tryboot.txt", *c.old_tryboot);
        }
        // Where tryboot.txt does not exist at the start it is missing from board.files, so it is
        // asked for here; the at() below needs an entry for it.
        board.collect = {"/boot/firmware/tryboot.txt"};
        std::vector<std::string> args = c.switches;
        args.insert(args.end(), {"--write", "tryboot.txt"});
        const BoardResult r = run(board, args, std::string("write-") + c.name);
        if (r.skipped) {
            GTEST_SKIP() << r.skip_reason;
        }
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(member(r.out, "written"), "\"/boot/firmware/tryboot.txt\"");
        // Report and file come from the same run and must carry the same timestamp, so they are
        // compared to the byte without masking.
        EXPECT_EQ(r.files_after.at("/boot/firmware/tryboot.txt"), after_text(r));
        EXPECT_EQ(r.mount_state, "rw");
        // No temporary file left, config.txt and cmdline.txt byte for byte.
        expect_board_unchanged(board, r, {"tryboot.txt"});
    }
}

TEST(PlanEndToEnd, RefusedWrites) {
    struct Case {
        const char* name;
        bool read_only;
        std::vector<std::pair<std::string, std::string>> nodes;
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    // Ends with an open quote. Each case adds the refused name and the closing quote, and then the
    // usage line.
    const std::string bad_name = "bootclock-plan: --write NAME must be a plain file name in the "
                                 "directory of the file read, not '";
    // Status 1 marks what only the board can tell: a read-only mount, or a FIFO or directory at
    // the name. Status 2 marks names refused as such, with the usage line. In file-read, --config
    // makes cmdline.txt the file read, so the same name is refused as a target. The temporary case
    // has the form of a dot, the target's name, .bootclock- and six more characters.
    const Case cases[] = {
        {"read-only",
         true,
         {},
         {"--write", "tryboot.txt"},
         1,
         "bootclock-plan: cannot create a temporary file in /boot/firmware: Read-only file "
         "system\n"},
        {"fifo",
         false,
         {{"/boot/firmware/tryboot.txt", "fifo"}},
         {"--write", "tryboot.txt"},
         1,
         "bootclock-plan: cannot write /boot/firmware/tryboot.txt: it is a FIFO, not a regular "
         "file\n"},
        {"directory",
         false,
         {{"/boot/firmware/tryboot.txt", "directory"}},
         {"--write", "tryboot.txt"},
         1,
         "bootclock-plan: cannot write /boot/firmware/tryboot.txt: it is a directory, not a "
         "regular file\n"},
        {"parent",
         false,
         {},
         {"--write", "../tryboot.txt"},
         2,
         bad_name + "../tryboot.txt'\n" + usage_line},
        {"path",
         false,
         {},
         {"--write", "/boot/firmware/tryboot.txt"},
         2,
         bad_name + "/boot/firmware/tryboot.txt'\n" + usage_line},
        {"dot", false, {}, {"--write", "."}, 2, bad_name + ".'\n" + usage_line},
        {"config",
         false,
         {},
         {"--write", "config.txt"},
         2,
         "bootclock-plan: --write NAME must not be the file read or config.txt, not "
         "'config.txt'\n" +
             usage_line},
        {"file-read",
         false,
         {},
         {"--config", "/boot/firmware/cmdline.txt", "--write", "cmdline.txt"},
         2,
         "bootclock-plan: --write NAME must not be the file read or config.txt, not "
         "'cmdline.txt'\n" +
             usage_line},
        {"temporary",
         false,
         {},
         {"--write", ".tryboot.txt.bootclock-a1B2c3"},
         2,
         "bootclock-plan: --write NAME must not be the name of a temporary file, not "
         "'.tryboot.txt.bootclock-a1B2c3'\n" +
             usage_line},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BoardSpec board = plan_board(c.read_only);
        // expect_board_unchanged adds these nodes to the expected listing, so the FIFO or
        // directory in the way must still be there afterwards.
        board.nodes = c.nodes;
        board.time_limit = 20;
        const BoardResult r = run(board, c.args, std::string("refused-write-") + c.name);
        if (r.skipped) {
            GTEST_SKIP() << r.skip_reason;
        }
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
        // The program must not remount the partition to get its way: a read-only board stays
        // read-only, and the write fails.
        EXPECT_EQ(r.mount_state, c.read_only ? "ro" : "rw");
        expect_board_unchanged(board, r);
    }
}

// A link at the name is not followed: the file written stays the one beside
// the file read, whatever the link points to.
TEST(PlanEndToEnd, AWriteThroughALinkIsRefused) {
    BoardSpec board = plan_board(false);
    // The link points to a real file beside it, so a write that followed it would destroy
    // cmdline.txt. The content check below would show that.
    board.links = {{"/boot/firmware/tryboot.txt", "cmdline.txt"}};
    const BoardResult r = run(board, {"--write", "tryboot.txt"}, "refused-write-link");
    if (r.skipped) {
        GTEST_SKIP() << r.skip_reason;
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "bootclock-plan: cannot write /boot/firmware/tryboot.txt: it is a symbolic "
                     "link, not a regular file\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.files_after.at("/boot/firmware/cmdline.txt"), cmdline);
    EXPECT_EQ(r.config_after, r.config_before);
    // The listing is compared here because expect_board_unchanged does not count links. The link
    // must still be there, and no temporary file may be left.
    EXPECT_EQ(r.config_dir_names,
              (std::vector<std::string>{"cmdline.txt", "config.txt", "tryboot.txt"}));
}

// ---------------------------------------------------------------------------
// --current.

// The text as it is: the report of a plan that changes nothing, and with
// --write a copy of the text read, as decoded, beside it.
TEST(PlanEndToEnd, TheCurrentText) {
    BoardSpec first_board = plan_board();
    first_board.binary.clear();
    const BoardResult first = run(first_board, {"--extreme", "--singlecore"}, "current-bootclock");
    if (first.skipped) {
        GTEST_SKIP() << first.skip_reason;
    }
    ASSERT_EQ(first.status, 0);
    ASSERT_TRUE(first.config_after);
    const std::string written = *first.config_after;

    // config is what stands on the board and text is what the report should show; they differ only
    // in the CRLF case. writes_tryboot decides whether the partition is writable, whether an older
    // file stands at the name and which checks follow.
    struct Case {
        const char* name;
        std::string config;
        std::string text; // as decoded
        std::vector<std::string> args;
        std::string lines; // the state's member
        bool writes_tryboot;
    };
    // The two cases with --write give the options in opposite order, since --current must work
    // before and after it. Both expect plain newlines in the copy, also when the file read has
    // CRLF.
    const Case cases[] = {
        {"untouched", sample(), sample(), {"--current"}, "[]", false},
        {"bootclocks-block", written, written, {"--current"}, extreme_core_lines, false},
        {"write",
         written,
         written,
         {"--current", "--write", "tryboot.txt"},
         extreme_core_lines,
         true},
        {"write-crlf",
         with_crlf(written),
         written,
         {"--write", "tryboot.txt", "--current"},
         extreme_core_lines,
         true},
        {"against-itself",
         written,
         written,
         {"--current", "--against", "/boot/firmware/config.txt"},
         extreme_core_lines,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BoardSpec board = plan_board(!c.writes_tryboot);
        board.config = c.config;
        if (c.writes_tryboot) {
            // An older file at the name makes sure that the copy replaces what is there and does
            // not only work for a new file.
            board.files.emplace_back("/boot/firmware/tryboot.txt", "# an earlier trial\n");
        }
        const BoardResult r = run(board, c.args, std::string("current-") + c.name);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(member(r.out, "before"), json_string(c.text));
        EXPECT_EQ(member(r.out, "after"), json_string(c.text));
        EXPECT_EQ(member(r.out, "switches"), "[]");
        // This stays false even in the cases with --write: the member tells whether bootclock
        // would write config.txt, while the planner's own file is reported under "written".
        EXPECT_EQ(member(r.out, "writes"), "false");
        EXPECT_EQ(member(r.out, "changes"), "false");
        EXPECT_EQ(member(r.out, "settings"), "false");
        EXPECT_EQ(member(r.out, "draw"), "null");
        const auto state = member(r.out, "state");
        // Only the end of the state is compared, because the part before it carries the timestamp
        // of the run that made the block.
        EXPECT_TRUE(state && state->ends_with(", \"lines\": " + c.lines + "}")) << r.out;
        if (c.writes_tryboot) {
            EXPECT_EQ(member(r.out, "written"), "\"/boot/firmware/tryboot.txt\"");
            // Compared with the decoded text, not with config: in the CRLF case the copy has plain
            // newlines and so differs from the file read.
            EXPECT_EQ(r.files_after.at("/boot/firmware/tryboot.txt"), c.text);
            expect_board_unchanged(board, r, {"tryboot.txt"});
        } else {
            EXPECT_EQ(member(r.out, "written"), "null");
            expect_board_unchanged(board, r);
        }
    }
}

// ---------------------------------------------------------------------------
// --remove NAME.

// The file beside the file read goes; nothing else on the board changes, and
// a second run finds nothing to do.
TEST(PlanEndToEnd, RemovesTheFileBesideTheFileRead) {
    // target is the one path that may vanish, and removed is its JSON value in the report: the
    // quoted path, or null when there was nothing to remove.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::pair<std::string, std::string>> files;
        std::string target;
        std::string removed; // the report's member
    };
    // A missing file is no error: status 0 and null. The last case has two files called
    // tryboot.txt, and only the one in /srv/trial, the directory of the --config file, may go.
    const Case cases[] = {
        {"tryboot",
         {"--remove", "tryboot.txt"},
         {{"/boot/firmware/tryboot.txt", "arm_freq=400\n"}},
         "/boot/firmware/tryboot.txt",
         "\"/boot/firmware/tryboot.txt\""},
        {"missing", {"--remove", "tryboot.txt"}, {}, "/boot/firmware/tryboot.txt", "null"},
        {"beside-config",
         {"--config", "/srv/trial/my config.txt", "--remove", "tryboot.txt"},
         {{"/srv/trial/my config.txt", "arm_64bit=1\n"},
          {"/srv/trial/tryboot.txt", "arm_freq=400\n"},
          {"/boot/firmware/tryboot.txt", "arm_freq=400\n"}},
         "/srv/trial/tryboot.txt",
         "\"/srv/trial/tryboot.txt\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BoardSpec board = plan_board(false);
        board.files.insert(board.files.end(), c.files.begin(), c.files.end());
        // Asks for the target by path also where no file was put there, so that the lookup below
        // finds an entry, one without a value when the file is gone.
        board.collect = {c.target};
        const BoardResult r = run(board, c.args, std::string("remove-") + c.name);
        if (r.skipped) {
            GTEST_SKIP() << r.skip_reason;
        }
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        // With --remove the report is this single member, not the report of a plan, so the whole
        // output is compared.
        EXPECT_EQ(r.out, "{\n  \"removed\": " + c.removed + "\n}\n");
        EXPECT_EQ(r.files_after.at(c.target), std::nullopt);
        for (const auto& [path, bytes] : board.files) {
            if (path != c.target) {
                EXPECT_EQ(r.files_after.at(path), bytes) << path;
            }
        }
        EXPECT_EQ(r.config_after, r.config_before);
        std::vector<std::string> names = {"cmdline.txt", "config.txt"};
        // When the target lies elsewhere, the file of the same name in the boot directory must
        // survive. The list is written in sorted order, so this name goes last.
        if (!c.target.starts_with("/boot/firmware/")) {
            names.push_back("tryboot.txt"); // the boot directory's own stays
        }
        EXPECT_EQ(r.config_dir_names, names);
        EXPECT_EQ(r.mount_state, "rw") << "never remounted";

        // Takes the target out of the board's description, so that the second run starts from what
        // the first one left. Otherwise the file would be put back and removed once more.
        board.files.erase(std::remove_if(board.files.begin(), board.files.end(),
                                         [&](const auto& file) { return file.first == c.target; }),
                          board.files.end());
        const BoardResult again = run(board, c.args, std::string("remove-") + c.name + "-again");
        EXPECT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(again.out, "{\n  \"removed\": null\n}\n");
    }
}

// What is at the name and is not a regular file stays, and so does
// everything else; nothing waits on a FIFO. A usage error changes nothing
// either.
TEST(PlanEndToEnd, RefusedRemovals) {
    // links pairs the path of a link with what it points to, and nodes pairs a path with its kind.
    // Both are kept because the checks below expect whatever stood at the name to remain.
    struct Case {
        const char* name;
        bool read_only;
        std::vector<std::pair<std::string, std::string>> links;
        std::vector<std::pair<std::string, std::string>> nodes;
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    // The read-only case names cmdline.txt because a missing file would be answered with null and
    // not with an error. The dangling link is refused in the same words as the sound one: the
    // entry itself is looked at, not what it points to. --remove also goes alone, so a plan's
    // switch or --write beside it is a usage error.
    const Case cases[] = {
        {"read-only",
         true,
         {},
         {},
         {"--remove", "cmdline.txt"},
         1,
         "bootclock-plan: cannot remove /boot/firmware/cmdline.txt: Read-only file system\n"},
        {"link",
         false,
         {{"/boot/firmware/tryboot.txt", "cmdline.txt"}},
         {},
         {"--remove", "tryboot.txt"},
         1,
         "bootclock-plan: cannot remove /boot/firmware/tryboot.txt: it is a symbolic link, not a "
         "regular file\n"},
        {"dangling-link",
         false,
         {{"/boot/firmware/tryboot.txt", "missing.txt"}},
         {},
         {"--remove", "tryboot.txt"},
         1,
         "bootclock-plan: cannot remove /boot/firmware/tryboot.txt: it is a symbolic link, not a "
         "regular file\n"},
        {"fifo",
         false,
         {},
         {{"/boot/firmware/tryboot.txt", "fifo"}},
         {"--remove", "tryboot.txt"},
         1,
         "bootclock-plan: cannot remove /boot/firmware/tryboot.txt: it is a FIFO, not a regular "
         "file\n"},
        {"directory",
         false,
         {},
         {{"/boot/firmware/tryboot.txt", "directory"}},
         {"--remove", "tryboot.txt"},
         1,
         "bootclock-plan: cannot remove /boot/firmware/tryboot.txt: it is a directory, not a "
         "regular file\n"},
        {"config",
         false,
         {},
         {},
         {"--remove", "config.txt"},
         2,
         "bootclock-plan: --remove NAME must not be the file read or config.txt, not "
         "'config.txt'\n" +
             usage_line},
        {"file-read",
         false,
         {},
         {},
         {"--config", "/boot/firmware/cmdline.txt", "--remove", "cmdline.txt"},
         2,
         "bootclock-plan: --remove NAME must not be the file read or config.txt, not "
         "'cmdline.txt'\n" +
             usage_line},
        {"path",
         false,
         {},
         {},
         {"--remove", "/boot/firmware/cmdline.txt"},
         2,
         "bootclock-plan: --remove NAME must be a plain file name in the directory of the file "
         "read, not '/boot/firmware/cmdline.txt'\n" +
             usage_line},
        {"with-a-switch",
         false,
         {},
         {},
         {"--extreme", "--remove", "cmdline.txt"},
         2,
         "bootclock-plan: --remove cannot be given with --extreme\n" + usage_line},
        {"with-write",
         false,
         {},
         {},
         {"--remove", "cmdline.txt", "--write", "tryboot.txt"},
         2,
         "bootclock-plan: --remove cannot be given with --write\n" + usage_line},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BoardSpec board = plan_board(c.read_only);
        board.links = c.links;
        board.nodes = c.nodes;
        board.time_limit = 20;
        const BoardResult r = run(board, c.args, std::string("refused-remove-") + c.name);
        if (r.skipped) {
            GTEST_SKIP() << r.skip_reason;
        }
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.mount_state, c.read_only ? "ro" : "rw");
        // cmdline.txt is the target of one link and the name given in several cases, so its bytes
        // are checked in every one of them.
        EXPECT_EQ(r.files_after.at("/boot/firmware/cmdline.txt"), cmdline);
        EXPECT_EQ(r.config_after, r.config_before);
        std::vector<std::string> names = {"cmdline.txt", "config.txt"};
        // What blocks the name, be it a link, a FIFO or a directory, must still be listed
        // afterwards.
        if (!c.links.empty() || !c.nodes.empty()) {
            names.push_back("tryboot.txt");
        }
        EXPECT_EQ(r.config_dir_names, names);
        // A listing shows only that the name is there. The tree also shows that it is still a link
        // and still has the same target.
        if (!c.links.empty()) {
            EXPECT_NE(r.tree.find("/boot/firmware/tryboot.txt link -> " + c.links[0].second),
                      std::string::npos)
                << r.tree;
        }
    }
}

// ---------------------------------------------------------------------------
// The command line, and bootclock's own beside it.

TEST(PlanEndToEnd, CommandLine) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string err; // the first line; a usage error adds the usage line
    };
    // --against is refused when given twice even with equal values, and as a usage error although
    // neither file was put on the board, so the command line is judged before a file is opened.
    // Where --current meets two options it cannot go with, the message names --lotto, the first
    // one given. --debug belongs to bootclock and is unknown to the planner.
    const Case cases[] = {
        {"unknown", {"--bogus"}, 2, "bootclock-plan: unknown argument '--bogus'\n"},
        {"debug", {"--debug"}, 2, "bootclock-plan: unknown argument '--debug'\n"},
        {"config-value", {"--config"}, 2, "bootclock-plan: --config needs a value\n"},
        {"against-value",
         {"--extreme", "--against"},
         2,
         "bootclock-plan: --against needs a value\n"},
        {"against-twice",
         {"--against", "/srv/a", "--against", "/srv/a"},
         2,
         "bootclock-plan: --against is given twice\n"},
        {"outcome-alone",
         {"--outcome", "won"},
         2,
         "bootclock-plan: --outcome needs --lotto and no --force\n"},
        {"outcome-force",
         {"--lotto", "--force", "--outcome", "lost"},
         2,
         "bootclock-plan: --outcome needs --lotto and no --force\n"},
        {"outcome-value",
         {"--lotto", "--outcome", "jackpot"},
         2,
         "bootclock-plan: --outcome must be lost, won or won-singlecore, not 'jackpot'\n"},
        {"current-with-a-switch",
         {"--current", "--undo"},
         2,
         "bootclock-plan: --current plans the text as it is: it cannot be given with --undo\n"},
        {"current-with-outcome",
         {"--lotto", "--outcome", "won", "--current"},
         2,
         "bootclock-plan: --current plans the text as it is: it cannot be given with --lotto\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const BoardSpec board = plan_board();
        const BoardResult r = run(board, c.args, std::string("usage-") + c.name);
        if (r.skipped) {
            GTEST_SKIP() << r.skip_reason;
        }
        EXPECT_EQ(r.status, c.status);
        // The usage line follows each message directly, with nothing between or after them.
        EXPECT_EQ(r.err, c.err + usage_line);
        EXPECT_EQ(r.out, "");
        expect_board_unchanged(board, r);
    }
    for (const std::string help : {"--help", "-h"}) {
        // Help wins over the rest of the command line, with a valid switch before it and an
        // unknown argument after it: status 0 and nothing on standard error.
        const BoardResult r = run(plan_board(), {"--extreme", help, "--bogus"}, "help" + help);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(r.out.starts_with("Usage: bootclock-plan [--config FILE]")) << r.out;
    }
}

// bootclock takes none of the planner's options: each is an unknown
// argument, which ends the run silently with status 1 before anything.
TEST(PlanEndToEnd, BootclocksOwnCommandLineIsUnchanged) {
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"--config", "/boot/firmware/config.txt"},
                                               {"--lotto", "--outcome", "won"},
                                               {"--write", "tryboot.txt"},
                                               {"--against", "/boot/firmware/config.txt"},
                                               {"--current"},
                                               {"--remove", "cmdline.txt"}}) {
        // The partition is writable, so if bootclock did accept one of these options, nothing on
        // the board would hide the effect.
        BoardSpec board = plan_board(false);
        board.binary.clear();
        std::vector<std::string> with_debug = args;
        // Asks for debug output as well, so that the empty output checked below shows the run
        // ending before it has anything to say. It comes last, after the unknown option.
        with_debug.push_back("--debug");
        // substr(2) drops the two dashes, so the case starting with --lotto is stored as
        // bootclock-lotto. The sets need different first arguments to get different names.
        const BoardResult r = run(board, with_debug, "bootclock-" + args.front().substr(2));
        if (r.skipped) {
            GTEST_SKIP() << r.skip_reason;
        }
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.mount_state, "rw");
        // Checks that no tryboot.txt was created, that cmdline.txt was not removed and that
        // config.txt kept its bytes, which are the effects the planner's options would have had.
        expect_board_unchanged(board, r);
    }
}

} // namespace
} // namespace bootclock::e2e
