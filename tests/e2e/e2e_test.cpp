// End-to-end cases: the real bootclock binary, started as root (or as nobody)
// on a simulated board built by board.sh in a private mount namespace. Each
// case checks the exit status, the exact standard output (the --debug trace),
// standard error, the bytes of config.txt afterwards (timestamps written by
// the run masked as "#@NOW@") and the partition's mount state afterwards.

#include "board_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace bootclock::e2e {
namespace {

using Lines = std::vector<std::string>;

// The left operand is taken by value, so a chain such as started(x) + Lines{...} + completed grows
// its first temporary and leaves the shared constants untouched. The element types live in std, so
// argument-dependent lookup does not find this operator: it is visible only to code in this
// namespace, below this point. A bare braced list cannot stand beside a +, hence the spelled-out
// Lines{...} at the call sites.
Lines operator+(Lines a, const Lines& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The debug lines as bootclock writes them.
std::string trace(const Lines& lines) {
    // An empty list gives an empty string. Each entry ends with its own line feed, so separately
    // built traces can be joined with raw text between them, as the case with the talking fake
    // mount does.
    std::string out;
    for (const auto& line : lines) {
        out += "DEBUG: " + line + "\n";
    }
    return out;
}

// ---------------------------------------------------------------------------
// Boards and texts.

// A real board's model file ends with a NUL byte.
std::string model(const std::string& name) {
    // The NUL is built with a count because a plain "\0" literal would be read as a C string of
    // length zero and add nothing.
    return name + std::string(1, '\0');
}
const std::string pi4 = model("Raspberry Pi 4 Model B Rev 1.4");
const std::string pi2 = model("Raspberry Pi 2 Model B Rev 1.1");
const std::string pi3 = model("Raspberry Pi 3 Model B Rev 1.2");
const std::string zero_2_w = model("Raspberry Pi Zero 2 W Rev 1.0");
// The lotto cases run on this board. Their draw may switch single-core mode on by chance, and a
// one-core board then gets no core lines, so the text written to config.txt does not depend on
// that draw.
const std::string zero_w = model("Raspberry Pi Zero W Rev 1.1"); // one core
const std::string pi1_b = model("Raspberry Pi Model B Rev 2");   // one core
// Names no generation after "Raspberry Pi ": read by plain substrings, "Pi 2"
// gives two cores.
const std::string carrier_pi2 = model("Acme carrier for Raspberry Pi 2");
const std::string not_a_pi = model("Radxa ROCK 5B");

// The "Hardware" line names the chip that lets the board check succeed when there is no model
// file.
const std::string cpuinfo_bcm2835 = "processor\t: 0\n"
                                    "BogoMIPS\t: 108.00\n"
                                    "Features\t: fp asimd evtstrm crc32 cpuid\n"
                                    "CPU implementer\t: 0x41\n"
                                    "CPU part\t: 0xd08\n"
                                    "\n"
                                    "Hardware\t: BCM2835\n"
                                    "Revision\t: c03114\n"
                                    "Serial\t\t: 100000002f3c7a1e\n";
const std::string cpuinfo_x86 = "processor\t: 0\n"
                                "vendor_id\t: GenuineIntel\n"
                                "model name\t: Intel(R) Core(TM) i5-8250U CPU @ 1.60GHz\n"
                                "flags\t\t: fpu vme de pse tsc msr pae mce cx8\n";
// The Raspberry Pi 5's chip is not among the names the board check knows.
const std::string cpuinfo_bcm2712 = "processor\t: 0\nHardware\t: BCM2712\n";

// The fixture is read once, on first use, and shared by reference. The case tables call this while
// they are being built, so an unreadable fixture throws there and not inside a test body.
const std::string& sample() {
    static const std::string text = read_whole_file(BOOTCLOCK_E2E_FIXTURES "/config-rpios.txt");
    return text;
}

// An older file whose last section is for the Pi 4, with no [all] anywhere.
const std::string& pi4_tail_sample() {
    // The expectations append "[all]" straight to this text, so the fixture has to end with a line
    // feed; the EDID case covers a file that does not.
    static const std::string text =
        read_whole_file(BOOTCLOCK_E2E_FIXTURES "/config-legacy-pi4-tail.txt");
    return text;
}

// Gives a directory, not a program: the result goes into BoardSpec::fake_path, which is put first
// on PATH so that the commands in it are found before the real ones.
std::string fake(const std::string& name) {
    return BOOTCLOCK_E2E_FAKES "/" + name;
}

// Blocks as earlier runs left them, with fixed timestamps.
const std::string old_standard_block = "\n#UC8776832\n#20240102030405\n"
                                       "arm_freq=500\ngpu_freq=175\ncore_freq=175\n"
                                       "sdram_freq=275\nover_voltage=-3\nmm_update=1\n";
// Has the same marker line as a settings block and is told apart by mm_update=3. Its timestamp
// lies outside the range of the run under test, so masking leaves the digits alone, and a record
// that was not refreshed shows up as a difference.
const std::string old_lotto_record = "\n#UC8776832\n#20240203040506\nmm_update=3\n";

// Blocks as this run writes them.
const std::string standard_block = "\n#UC8776832\n#@NOW@\n"
                                   "arm_freq=500\ngpu_freq=175\ncore_freq=175\n"
                                   "sdram_freq=275\nover_voltage=-3\nmm_update=1\n";
// The core lines and the empty line after them stand ahead of mm_update, which closes the block
// here as in the other ones. The text is the same whether the run disables one core or three.
const std::string standard_block_one_core = "\n#UC8776832\n#@NOW@\n"
                                            "arm_freq=500\ngpu_freq=175\ncore_freq=175\n"
                                            "sdram_freq=275\nover_voltage=-3\n"
                                            "# Core configuration\narm_control=0x1\n"
                                            "\nmm_update=1\n";
// Differs from the standard block in every setting and in mm_update=2, so a run that mixes up the
// two modes cannot match by accident.
const std::string extreme_block = "\n#UC8776832\n#@NOW@\n"
                                  "arm_freq=400\ngpu_freq=150\ncore_freq=150\n"
                                  "sdram_freq=250\nover_voltage=-4\nmm_update=2\n";
// Holds the marker, the timestamp and mm_update=3 but no settings. Its leading line feed also ends
// a last line of config.txt that has none of its own.
const std::string lotto_record = "\n#UC8776832\n#@NOW@\nmm_update=3\n";

// Size in bytes of an expected text once "#@NOW@" holds 14 digits.
std::size_t written_size(const std::string& expected) {
    // The trace reports the bytes really written, while the expected text holds the shorter mask.
    // Each "@NOW@" has 5 characters and stands for 14 digits, so it adds 9: lotto_record is 31
    // characters long and counts as 40. Old blocks with real digits already have their full size.
    std::size_t size = expected.size();
    for (auto pos = expected.find("@NOW@"); pos != std::string::npos;
         pos = expected.find("@NOW@", pos + 1)) {
        size += 14 - 5;
    }
    return size;
}

// ---------------------------------------------------------------------------
// Pieces of the trace.

std::string arguments(bool undo, bool extreme, bool lotto, bool force, bool singlecore) {
    // All five parameters are bool, so two swapped arguments still compile; keep to the order
    // undo, extreme, lotto, force, singlecore. The debug entry is fixed to True because this line
    // is only ever expected from runs given --debug.
    auto flag = [](bool value) { return value ? "True" : "False"; };
    return std::string("Arguments: {'undo': ") + flag(undo) + ", 'extreme': " + flag(extreme) +
           ", 'lotto': " + flag(lotto) + ", 'force': " + flag(force) +
           ", 'singlecore': " + flag(singlecore) + ", 'debug': True}";
}
const std::string args_debug = arguments(false, false, false, false, false);
const std::string args_extreme = arguments(false, true, false, false, false);

// Opens each expected debug trace, including those of runs that fail the board or root check right
// afterwards.
Lines started(const std::string& arguments_line) {
    return {"Script started", arguments_line};
}
// These two lines come before the mount listing is evaluated, so they are also the last common
// lines of the cases in which the listing fails, cannot be decoded or does not show the directory.
Lines attempt_rw(const std::string& boot) {
    return {"Found boot partition at " + boot, "Attempting to mount " + boot + " as read-write"};
}
// The third line announces the remount command before it runs. It is therefore expected even where
// that command then fails or is killed.
Lines rw_remount(const std::string& boot) {
    return attempt_rw(boot) + Lines{"Remounting " + boot + " as read-write"};
}
// The alternative to rw_remount when the listing shows the mount point as read-write: no remount
// command is run, so a fake mount would have nothing to print here.
Lines already_rw(const std::string& boot) {
    return attempt_rw(boot) + Lines{boot + " is already mounted read-write"};
}
// Follows a line that gives the reason, and ends the run without a read-only remount. Cases that
// stop with a message on standard error instead, such as a mount that cannot be started, do not
// have this line.
const Lines rw_failed = {"Error: Failed to mount boot partition as read-write"};
// The first line is printed before the file is read and the second after it was read and decoded.
// Cases with an unreadable or badly encoded config.txt therefore expect the first line alone.
Lines read_config(const std::string& boot, std::size_t size) {
    return {"Reading config file: " + boot + "/config.txt",
            "Original config file size: " + std::to_string(size) + " bytes"};
}
// The three flags describe the blocks found in config.txt, not the switches given: a block with
// mm_update=1 sets standard and one with mm_update=3 sets lotto.
Lines status_line(bool standard, bool extreme, bool lotto) {
    auto flag = [](bool value) { return value ? "True" : "False"; };
    return {std::string("Current status: standard=") + flag(standard) +
            ", extreme=" + flag(extreme) + ", lotto=" + flag(lotto)};
}
// Fits only files that have an [all] section to work on. For the sample of n bytes plus
// old_standard_block, which is 111 bytes long, before is n + 111 and after is n + 2, since the
// line feeds at both ends of the block stay.
Lines section_removal(std::size_t before, std::size_t after) {
    return {"Removing settings from config", "Original config length: " + std::to_string(before),
            "Found [all] section, removing settings from it",
            "After removing settings, length: " + std::to_string(after),
            "Successfully removed settings using section replacement"};
}
// The size line comes before the write and the message after it, so a failing write leaves the
// first line without the second; the case with the card listed first spells that out by hand.
Lines written(const std::string& expected, const std::string& message) {
    return {"Writing new config with size: " + std::to_string(written_size(expected)) + " bytes",
            message};
}
// Expected after each successful read-write step, also when the run then fails. Cases in which
// this remount itself fails or prints something build their lines separately, because something
// stands between or replaces these two.
Lines ro_remount(const std::string& boot) {
    return {"Attempting to mount " + boot + " as read-only", "Remounted " + boot + " as read-only"};
}
// Left out wherever the exit status is 1, even if the read-only remount was done.
const Lines completed = {"Script completed successfully"};

// The trace of a run that gets past the read-write remount and reads
// config.txt: the status line, what the run decides and does, the write of
// the new text (unless nothing is written) and the read-only remount.
struct Road {
    // Callers fill this with designated initialisers, which C++ accepts only in declaration order,
    // so moving a member breaks them. The defaults describe a plain --debug run on a read-only
    // /boot/firmware that has no earlier block.
    std::string arguments = args_debug;
    std::string boot = "/boot/firmware";
    // Chooses between the remount line and the "already mounted" line at the start. The end of the
    // trace does not depend on it.
    bool was_read_only = true;
    std::size_t size = 0; // of config.txt as read
    Lines status = status_line(false, false, false);
    Lines steps = {};
    // Controls only the two lines about writing. The lotto cases that append or refresh a record
    // leave it unset although config.txt changes, because their trace reports that in its own
    // steps.
    std::optional<std::string> after = std::nullopt; // the text written; nothing: no write
    // Undo runs set the shorter "Config file updated" instead.
    std::string message = "Config file updated successfully";
};

// Puts the pieces in the order in which the run works: remount, read, status, decisions, write,
// remount back. The read-only remount and the closing line are added unconditionally, so a run
// that fails after reading the file needs its trace composed by hand.
std::string road_trace(const Road& road) {
    Lines lines = started(road.arguments) +
                  (road.was_read_only ? rw_remount(road.boot) : already_rw(road.boot)) +
                  read_config(road.boot, road.size) + road.status + road.steps;
    if (road.after) {
        lines = lines + written(*road.after, road.message);
    }
    return trace(lines + ro_remount(road.boot) + completed);
}

// What a run that adds a block decides and does, on a file without one.
const Lines adding_standard = {"Standard settings prepared", "Adding new settings"};
const Lines adding_extreme = {"Extreme settings prepared", "Adding new settings"};

// ---------------------------------------------------------------------------
// The table.

enum class Stderr { empty, exact, one_line_naming };

// One acceptable result; random draws allow several.
struct Outcome {
    // Output and file content are compared as a pair. A lucky draw's trace together with the file
    // of an unlucky one matches no outcome, which two separate lists of allowed values would let
    // through.
    std::string out;                   // exact standard output
    // Holds the masked text, so a block written by the run must contain "#@NOW@" here while older
    // blocks keep their digits.
    std::optional<std::string> config; // config.txt afterwards; nothing: no such file
};

// The tables fill this by position. A case that needs a late field must spell out all those before
// it, which is why the lotto cases repeat Stderr::empty, "" and "ro" just to reach the last flag.
struct Case {
    // Serves as the test's name and as the name of its result directory. It may hold only letters,
    // digits and underscores, as GoogleTest demands, and should be unique across all tables of
    // EndToEnd, because the directory is built from it without the table's name.
    std::string name;
    BoardSpec board;
    std::vector<std::string> args;
    int status = 0;
    // Needs at least one entry: the test takes the first one as its starting point when nothing
    // matches.
    std::vector<Outcome> outcomes;
    Stderr err_kind = Stderr::empty;
    std::string err = {}; // the exact text, or what the one line must name
    // The default suits boards that start read-only as well as runs that reach the final remount.
    // A run that stops early on a read-write partition, or whose last remount fails, has to say
    // "rw".
    std::string mount_state = "ro";
    // Lines of the lotto's single-core draw, present or not by chance; they
    // are dropped from the output before comparing.
    bool drop_single_core_draw = false;
};

// Expected content of the board's further files afterwards: their content
// before the run, unless the case says otherwise.
void expect_files_unchanged(const BoardSpec& board, const BoardResult& r) {
    // A file that went away is recorded as an empty optional and so differs from its bytes, even
    // if those were empty. The ASSERT leaves only this helper, not the calling test, so the
    // caller's remaining checks still run.
    for (const auto& [path, bytes] : board.files) {
        const auto found = r.files_after.find(path);
        ASSERT_NE(found, r.files_after.end()) << path;
        EXPECT_EQ(found->second, std::optional(bytes)) << path << " afterwards";
    }
}

// The starting point for most boards: model file present, no /proc/cpuinfo, partition at
// /boot/firmware. Passing false for read_only makes the run find the partition already read-write.
BoardSpec pi4_board(const std::string& config, bool read_only = true) {
    BoardSpec board;
    board.model = pi4;
    board.config = config;
    board.read_only = read_only;
    return board;
}

// Works on a copy and returns it, so the board passed in stays usable for other cases. An empty
// optional removes the model file, which makes the board check turn to /proc/cpuinfo.
BoardSpec with_model(BoardSpec board, std::optional<std::string> model_text) {
    board.model = std::move(model_text);
    return board;
}

// The typical road, --extreme --debug on the fresh sample at /boot/firmware,
// as its trace reads on a partition mounted read-write or read-only.
std::string typical_road_trace(bool read_only) {
    // Composes the text that typical_road_fixture reads from disk. The extreme block enters it
    // only through its size, so the trace holds no timestamp and can be stored as a fixed file.
    return road_trace({.arguments = args_extreme,
                       .was_read_only = read_only,
                       .size = sample().size(),
                       .steps = adding_extreme,
                       .after = sample() + extreme_block});
}

// The same traces as fixture files, which the emulated board lab
// (tests/boards) compares with the trace of the packaged binary on a board.
std::string typical_road_fixture(bool read_only) {
    // The argument is the partition's state before the run: true reads the fixture ending in
    // "-ro.txt", false the one ending in "-rw.txt".
    return read_whole_file(BOOTCLOCK_E2E_FIXTURES "/trace-typical-road-" +
                           std::string(read_only ? "ro" : "rw") + ".txt");
}

// The typical road and the repeated runs.
std::vector<Case> settings_cases() {
    const std::string fresh = sample();
    const std::size_t n = fresh.size();
    // One earlier standard block at the end, 111 bytes more than the fresh text. Runs on it report
    // standard=True.
    const std::string modified = fresh + old_standard_block;
    // A standard block followed by a lotto record, 151 bytes more than the fresh text in all. Runs
    // on it report both standard=True and lotto=True.
    const std::string lost_lotto = modified + old_lotto_record;
    const std::string args_undo = arguments(true, false, false, false, false);
    const Lines undoing = {"Processing undo request",
                           "Found existing modifications, removing them"};
    std::vector<Case> cases;

    // Without --debug a successful run prints nothing at all. The partition starts read-write
    // here, yet the expected state stays at the default "ro": the run ends with a read-only
    // remount whatever it found at the start.
    cases.push_back({"typical_road_extreme_is_silent",
                     pi4_board(fresh, false),
                     {"--extreme"},
                     0,
                     {{"", fresh + extreme_block}}});
    // Compares with the stored fixture and not with the composed trace, so an error in the helpers
    // above cannot hide a change in the program's output.
    cases.push_back({"typical_road_extreme_debug_trace",
                     pi4_board(fresh, false),
                     {"--extreme", "--debug"},
                     0,
                     {{typical_road_fixture(false), fresh + extreme_block}}});
    cases.push_back({"typical_road_on_a_read_only_partition_debug_trace",
                     pi4_board(fresh),
                     {"--extreme", "--debug"},
                     0,
                     {{typical_road_fixture(true), fresh + extreme_block}}});
    {
        const std::string after = fresh + standard_block;
        cases.push_back(
            {"read_only_partition_is_remounted_and_left_read_only",
             pi4_board(fresh),
             {"--debug"},
             0,
             {{road_trace({.size = n, .steps = adding_standard, .after = after}), after}}});
    }
    // The partition mounted elsewhere: every line names it.
    struct PartitionRow {
        std::string name;
        std::string partition;
        std::vector<std::string> args;
        std::string arguments_line;
        Lines steps;
        std::string block;
    };
    // config_dir stays empty in both rows, so config.txt goes wherever the partition is mounted.
    // The second row mounts it at /boot itself, which shows that /boot works when it is a mount
    // point of its own; the host cases cover the opposite.
    for (const PartitionRow& row : {PartitionRow{"partition_at_boot_efi",
                                                 "/boot/efi",
                                                 {"--debug", "--extreme"},
                                                 args_extreme,
                                                 adding_extreme,
                                                 extreme_block},
                                    PartitionRow{"partition_mounted_at_boot_itself",
                                                 "/boot",
                                                 {"--debug"},
                                                 args_debug,
                                                 adding_standard,
                                                 standard_block}}) {
        BoardSpec board = pi4_board(fresh);
        board.partition = row.partition;
        const std::string after = fresh + row.block;
        cases.push_back({row.name,
                         board,
                         row.args,
                         0,
                         {{road_trace({.arguments = row.arguments_line,
                                       .boot = row.partition,
                                       .size = n,
                                       .steps = row.steps,
                                       .after = after}),
                           after}}});
    }
    {
        // The section path keeps the line feeds around the old block, so the
        // empty lines before the marker grow by two.
        const std::string after = fresh + "\n\n" + extreme_block;
        // Old text: n + 111 bytes. Removal keeps the line feed before and the one after the block,
        // which gives n + 2, and the new block brings its own leading line feed. Three line feeds
        // therefore stand between the sample's end and the new marker.
        cases.push_back({"update_replaces_the_block_with_a_new_timestamp",
                         pi4_board(modified),
                         {"--debug", "--extreme"},
                         0,
                         {{road_trace({.arguments = args_extreme,
                                       .size = modified.size(),
                                       .status = status_line(true, false, false),
                                       .steps = Lines{"Extreme settings prepared",
                                                      "Updating existing settings"} +
                                                section_removal(modified.size(), n + 2),
                                       .after = after}),
                           after}}});
    }
    // No switches at all means the standard settings, and an existing block is replaced without
    // --force.
    cases.push_back({"update_without_debug_is_silent",
                     pi4_board(modified),
                     {},
                     0,
                     {{"", fresh + "\n\n" + standard_block}}});
    {
        // Undo does not restore the original bytes: the two line feeds that enclosed the block
        // remain, so the file ends 2 bytes longer than the fresh sample.
        const std::string after = fresh + "\n\n";
        cases.push_back({"undo_removes_the_block",
                         pi4_board(modified),
                         {"--undo", "--debug"},
                         0,
                         {{road_trace({.arguments = args_undo,
                                       .size = modified.size(),
                                       .status = status_line(true, false, false),
                                       .steps = undoing + section_removal(modified.size(), n + 2),
                                       .after = after,
                                       .message = "Config file updated"}),
                           after}}});
    }
    {
        // Both the settings block and the lotto record are removed, and each leaves its two
        // enclosing line feeds: from n + 151 bytes to n + 4.
        const std::string after = fresh + "\n\n\n\n";
        // The arguments line repeats the switches as given, but the steps show only the undo: no
        // settings are prepared, no lotto is drawn and no core lines appear although the board has
        // four cores.
        cases.push_back({"undo_removes_block_and_lotto_record_ignoring_other_switches",
                         pi4_board(lost_lotto),
                         {"--lotto", "--undo", "--extreme", "--singlecore", "--debug"},
                         0,
                         {{road_trace({.arguments = arguments(true, true, true, false, true),
                                       .size = lost_lotto.size(),
                                       .status = status_line(true, false, true),
                                       .steps = undoing + section_removal(lost_lotto.size(), n + 4),
                                       .after = after,
                                       .message = "Config file updated"}),
                           after}}});
    }
    // Finding nothing to undo counts as success. The partition is still remounted both ways, and
    // the missing after text means that no write is reported.
    cases.push_back(
        {"undo_without_block_writes_nothing",
         pi4_board(fresh),
         {"--undo", "--debug"},
         0,
         {{road_trace({.arguments = args_undo,
                       .size = n,
                       .steps = {"Processing undo request", "No modifications found to remove"}}),
           fresh}}});
    {
        const std::string after = fresh + "\n\n" + standard_block;
        // With --force the lotto has no win-or-lose draw, so one outcome is enough. Only the lines
        // of the single-core draw may come and go, and the last flag drops them before the
        // comparison.
        cases.push_back(
            {"lotto_with_force_replaces_the_block",
             with_model(pi4_board(modified), zero_w),
             {"--lotto", "--force", "--debug"},
             0,
             {{road_trace({.arguments = arguments(false, false, true, true, false),
                           .size = modified.size(),
                           .status = status_line(true, false, false),
                           .steps = Lines{"Standard settings prepared",
                                          "Force flag used, removing existing settings"} +
                                    section_removal(modified.size(), n + 2),
                           .after = after}),
               after}},
             Stderr::empty,
             "",
             "ro",
             true});
    }
    const std::string args_lotto = arguments(false, false, true, false, false);
    const Lines lotto_without_force = {"Standard settings prepared",
                                       "Processing lotto request without force"};
    // Only the record's timestamp is renewed. The standard block ahead of it keeps its old digits,
    // which masking leaves alone, so rewriting that block as well would fail the case. The file's
    // size does not change.
    cases.push_back({"lotto_already_ran_refreshes_only_the_lotto_timestamp",
                     with_model(pi4_board(lost_lotto), zero_w),
                     {"--lotto", "--debug"},
                     0,
                     {{road_trace({.arguments = args_lotto,
                                   .size = lost_lotto.size(),
                                   .status = status_line(true, false, true),
                                   .steps = lotto_without_force +
                                            Lines{"Lotto already ran, updating timestamp only",
                                                  "Updating lotto timestamp"}}),
                       modified + lotto_record}},
                     Stderr::empty,
                     "",
                     "ro",
                     true});
    {
        const std::string hit = fresh + standard_block;
        // The draw cannot be steered from outside, so both results are listed: a miss appends the
        // record alone, a hit writes the full standard block without a record. One run exercises
        // just one of the two branches.
        cases.push_back(
            {"lotto_draw_on_a_fresh_config_records_a_loss_or_applies",
             with_model(pi4_board(fresh), zero_w),
             {"--lotto", "--debug"},
             0,
             {{road_trace({.arguments = args_lotto,
                           .size = n,
                           .steps = lotto_without_force +
                                    Lines{"Not lucky (90% chance miss)",
                                          "Recording lotto run without applying changes"}}),
               fresh + lotto_record},
              {road_trace({.arguments = args_lotto,
                           .size = n,
                           .steps = lotto_without_force +
                                    Lines{"Lucky draw! (10% chance hit)", "Adding new settings"},
                           .after = hit}),
               hit}},
             Stderr::empty,
             "",
             "ro",
             true});
    }
    // Single-core mode: the core count comes from the board's model file.
    struct CoreRow {
        // The message does two jobs: it is the trace line expected ahead of the settings lines,
        // and its being empty selects the block without core lines.
        std::string name;
        std::optional<std::string> model;
        std::optional<std::string> cpuinfo;
        std::string message; // empty: no core lines
    };
    // The number in the message is the core count less one: four cores give 3, the two-core text
    // gives 1. The Zero 2 W must be told from the Zero W, and the first Model B "Rev 2" must not
    // be read as a Pi 2. Without a model file the board check passes through cpuinfo and four
    // cores are assumed.
    for (const CoreRow& row :
         {CoreRow{"singlecore_on_a_pi_4_model_b_rev_1_4", pi4, std::nullopt,
                  "Setting up single-core mode (disabling 3 cores)"},
          CoreRow{"singlecore_on_a_pi_2", pi2, std::nullopt,
                  "Setting up single-core mode (disabling 3 cores)"},
          CoreRow{"singlecore_on_a_zero_2_w", zero_2_w, std::nullopt,
                  "Setting up single-core mode (disabling 3 cores)"},
          CoreRow{"singlecore_on_a_zero_w_adds_no_core_lines", zero_w, std::nullopt, ""},
          CoreRow{"singlecore_on_a_first_generation_model_b_adds_no_core_lines", pi1_b,
                  std::nullopt, ""},
          CoreRow{"singlecore_on_a_two_core_model_text", carrier_pi2, std::nullopt,
                  "Setting up single-core mode (disabling 1 cores)"},
          CoreRow{"singlecore_without_model_file_assumes_four_cores", std::nullopt, cpuinfo_bcm2835,
                  "Setting up single-core mode (disabling 3 cores)"}}) {
        BoardSpec board = with_model(pi4_board(fresh), row.model);
        board.cpuinfo = row.cpuinfo;
        // One core and no message go together: there is nothing to disable, so the file gets the
        // same block as a run without --singlecore.
        const std::string after =
            fresh + (row.message.empty() ? standard_block : standard_block_one_core);
        // The core message comes first in the trace, before "Standard settings prepared", because
        // the core lines are part of the settings being prepared.
        Lines choice = row.message.empty() ? Lines{} : Lines{row.message};
        cases.push_back({row.name,
                         board,
                         {"--singlecore", "--debug"},
                         0,
                         {{road_trace({.arguments = arguments(false, false, false, false, true),
                                       .size = n,
                                       .steps = choice + adding_standard,
                                       .after = after}),
                           after}}});
    }
    // A file that ends under a conditional filter, on a Pi 3 that the filter
    // does not match: the block goes after an "[all]" line.
    {
        const std::string tail = pi4_tail_sample();
        // Nothing is needed between "[all]" and the block, since the block's leading line feed
        // ends that line.
        const std::string after = tail + "[all]" + standard_block;
        // The board is a Pi 3 on purpose: settings left under the file's last filter, which is for
        // the Pi 4, would have no effect on it.
        cases.push_back(
            {"config_ending_under_pi4_gets_all_then_the_block",
             with_model(pi4_board(tail), pi3),
             {"--debug"},
             0,
             {{road_trace(
                   {.size = tail.size(),
                    .steps = adding_standard +
                             Lines{"Appending [all] so that the settings apply on every board"},
                    .after = after}),
               after}}});
    }
    {
        // The "[all]" of an earlier run stands last: no second one. It opens
        // the file's only [all] section, so removal takes the section path.
        const std::string tail = pi4_tail_sample();
        const std::string mended = tail + "[all]" + old_standard_block;
        // What remains after removal is "[all]" and the two line feeds around the old block; the
        // new block follows with its own.
        const std::string after = tail + "[all]\n\n" + extreme_block;
        // The expected length after removal is the tail plus 7: 5 characters of "[all]" and 2 line
        // feeds. The steps hold no "Appending [all]" line, which proves that the existing one was
        // recognised.
        cases.push_back({"update_after_an_all_line_adds_no_second_one",
                         with_model(pi4_board(mended), pi3),
                         {"--extreme", "--debug"},
                         0,
                         {{road_trace({.arguments = args_extreme,
                                       .size = mended.size(),
                                       .status = status_line(true, false, false),
                                       .steps = Lines{"Extreme settings prepared",
                                                      "Updating existing settings"} +
                                                section_removal(mended.size(), tail.size() + 7),
                                       .after = after}),
                           after}}});
        // The "[all]" line is not part of the block, so undo keeps it. The file therefore does not
        // return to its shipped text but stays 7 bytes longer.
        const std::string undone = tail + "[all]\n\n";
        cases.push_back(
            {"undo_leaves_the_all_line",
             with_model(pi4_board(mended), pi3),
             {"--undo", "--debug"},
             0,
             {{road_trace({.arguments = args_undo,
                           .size = mended.size(),
                           .status = status_line(true, false, false),
                           .steps = undoing + section_removal(mended.size(), undone.size()),
                           .after = undone,
                           .message = "Config file updated"}),
               undone}}});
    }
    {
        // A monitor's section at the end, its last line without a line feed.
        const std::string edid = "dtparam=audio=on\n[all]\ngpu_mem=256\n"
                                 "[EDID=SAM-SAMSUNG]\nhdmi_group=1\nhdmi_mode=16";
        // The last line lacks a line feed, so one has to go in before "[all]"; otherwise the
        // marker would be glued to "hdmi_mode=16" and change that setting instead of opening a
        // section.
        cases.push_back({"config_ending_under_an_edid_filter_without_line_feed",
                         pi4_board(edid),
                         {"--extreme"},
                         0,
                         {{"", edid + "\n[all]" + extreme_block}}});
        // The lotto record carries no settings and gets no "[all]".
        cases.push_back({"lotto_record_gets_no_all_line",
                         with_model(pi4_board(edid), zero_w),
                         {"--lotto"},
                         0,
                         {{"", edid + lotto_record}, {"", edid + "\n[all]" + standard_block}},
                         Stderr::empty,
                         "",
                         "ro",
                         true});
    }
    // The line ends of the whole file are converted, not just those near the new block. The file
    // already ends in an [all] section, so no second one is added.
    cases.push_back({"crlf_line_ends_come_back_as_line_feeds",
                     pi4_board("dtparam=audio=on\r\narm_64bit=1\r\n\r\n[all]\r\n"),
                     {"--extreme"},
                     0,
                     {{"", "dtparam=audio=on\narm_64bit=1\n\n[all]\n" + extreme_block}}});
    return cases;
}

// Every argument of the command line is looked at in order; --help, -h and
// the first unknown argument end the run at once, silently, before any check.
std::vector<Case> command_line_cases() {
    struct Row {
        std::string name;
        std::vector<std::string> args;
        // Decided by the first argument that ends the run: 0 for help, 1 for an unknown one.
        int status;
    };
    // The pairs in both orders matter most: "--help --bogus" gives 0 and "--bogus --help" gives 1,
    // so the arguments have to be handled from left to right and not collected first. Help after
    // --debug prints nothing either.
    const std::vector<Row> rows = {
        {"help", {"--help"}, 0},
        {"short_help", {"-h"}, 0},
        {"debug_then_help_prints_nothing", {"--debug", "--help"}, 0},
        {"help_after_switches_changes_nothing", {"--extreme", "--undo", "--debug", "-h"}, 0},
        {"help_stops_before_an_unknown_argument", {"--help", "--bogus"}, 0},
        {"unknown_argument", {"--bogus"}, 1},
        {"unknown_argument_before_help", {"--bogus", "--help"}, 1},
        {"unknown_argument_after_switches", {"--debug", "--extreme", "extreme"}, 1},
        {"switches_are_case_sensitive", {"--Debug"}, 1},
        {"switches_take_no_values", {"--extreme=1"}, 1},
        {"no_combined_short_switches", {"-hd"}, 1},
        {"empty_argument", {""}, 1},
    };
    std::vector<Case> cases;
    // The board could be modified by a valid command line, so an unchanged sample shows that the
    // run ended before it touched anything. The "args_" prefix keeps short row names such as
    // "help" apart from the names in the other tables.
    for (const Row& row : rows) {
        cases.push_back(
            {"args_" + row.name, pi4_board(sample()), row.args, row.status, {{"", sample()}}});
    }
    // A run that stops before the read-write remount leaves the partition as
    // it found it, also when that was read-write.
    cases.push_back({"args_help_leaves_a_read_write_partition_read_write",
                     pi4_board(sample(), false),
                     {"--help"},
                     0,
                     {{"", sample()}},
                     Stderr::empty,
                     "",
                     "rw"});
    return cases;
}

// The board check, the root check and the search for the boot directory.
std::vector<Case> host_cases() {
    const std::string fresh = sample();
    // The trace stops right after the error: no boot directory is looked for and no remount is
    // tried, in either direction.
    const std::string not_pi_trace =
        trace(started(args_debug) + Lines{"Error: Not running on a Raspberry Pi"});
    std::vector<Case> cases;

    // The cpuinfo text would pass the check by itself. The expected failure therefore proves that
    // an existing model file decides alone.
    BoardSpec other = with_model(pi4_board(fresh), not_a_pi);
    other.cpuinfo = cpuinfo_bcm2835; // not consulted while the model file exists
    cases.push_back({"not_a_pi_even_when_cpuinfo_names_a_pi_chip",
                     other,
                     {"--debug"},
                     1,
                     {{not_pi_trace, fresh}}});
    cases.push_back({"not_a_pi_is_silent_without_debug", other, {"--extreme"}, 1, {{"", fresh}}});
    {
        // The run ends before any mount command, so it must not switch the partition to read-only
        // on its way out.
        BoardSpec board = other;
        board.read_only = false;
        cases.push_back({"not_a_pi_leaves_a_read_write_partition_read_write",
                         board,
                         {"--debug"},
                         1,
                         {{not_pi_trace, fresh}},
                         Stderr::empty,
                         "",
                         "rw"});
    }
    {
        BoardSpec board = with_model(pi4_board(fresh), std::nullopt);
        // With the model file gone, the "Hardware" line is what lets the run go on. Compare the
        // cases that follow, where the same board fails with other cpuinfo texts.
        board.cpuinfo = cpuinfo_bcm2835;
        const std::string after = fresh + standard_block;
        cases.push_back(
            {"no_model_file_and_cpuinfo_names_a_pi_chip",
             board,
             {"--debug"},
             0,
             {{road_trace({.size = fresh.size(), .steps = adding_standard, .after = after}),
               after}}});
    }
    // Each row lacks a model file and fails the check for a different reason: a PC without a
    // matching chip name, a chip name that is not on the list, and no cpuinfo to read at all.
    for (const auto& [name, cpuinfo] :
         std::vector<std::pair<std::string, std::optional<std::string>>>{
             {"no_model_file_and_cpuinfo_of_a_pc", cpuinfo_x86},
             {"no_model_file_and_cpuinfo_of_an_unknown_chip", cpuinfo_bcm2712},
             {"no_model_file_and_no_cpuinfo", std::nullopt}}) {
        BoardSpec board = with_model(pi4_board(fresh), std::nullopt);
        board.cpuinfo = cpuinfo;
        cases.push_back({name, board, {"--debug"}, 1, {{not_pi_trace, fresh}}});
    }
    {
        // The board itself is valid here, so the run gets as far as the root check and fails
        // there.
        BoardSpec board = pi4_board(fresh);
        board.as_nobody = true;
        cases.push_back(
            {"not_root",
             board,
             {"--debug"},
             1,
             {{trace(started(args_debug) + Lines{"Error: Script must be run as root"}), fresh}}});
        // Now both checks would fail, and the expected trace names the board: this fixes their
        // order. Changing the model here does not affect the case added above, which holds its own
        // copy of the board.
        board.model = not_a_pi;
        cases.push_back({"not_root_on_another_board_fails_the_board_check_first",
                         board,
                         {"--debug"},
                         1,
                         {{not_pi_trace, fresh}}});
    }
    {
        // The partition stays mounted and only config.txt is missing. The error shows that a
        // directory counts as the boot directory because of its config.txt, not because something
        // is mounted there.
        BoardSpec board = pi4_board(fresh);
        board.config.reset();
        cases.push_back(
            {"no_boot_directory",
             board,
             {"--debug"},
             1,
             {{trace(started(args_debug) + Lines{"Error: Could not find boot partition"}),
               std::nullopt}}});
    }
    {
        // /boot/firmware is the first candidate: a config.txt in /boot too is
        // neither read nor changed.
        BoardSpec board = pi4_board(fresh);
        // The test compares each of the board's further files with its original bytes afterwards,
        // which is how the "nor changed" half of this case is checked.
        board.files = {{"/boot/config.txt", "# left from an older release\narm_64bit=1\n"}};
        const std::string after = fresh + standard_block;
        cases.push_back(
            {"boot_firmware_wins_over_boot",
             board,
             {"--debug"},
             0,
             {{road_trace({.size = fresh.size(), .steps = adding_standard, .after = after}),
               after}}});
    }
    {
        // config.txt in /boot, which is no mount point of its own; the listing
        // names /boot/firmware, so "/boot" is in it but never "/boot type".
        BoardSpec board = pi4_board(fresh);
        board.config_dir = "/boot";
        // The two /boot cases differ only in the message: here the listing contains "/boot" as
        // part of another path, but not as a mount point. The run gives up before remounting, so
        // the partition at /boot/firmware keeps its state.
        cases.push_back({"boot_not_a_mount_point",
                         board,
                         {"--debug"},
                         1,
                         {{trace(started(args_debug) + attempt_rw("/boot") +
                                 Lines{"Could not determine /boot mount status"} + rw_failed),
                           fresh}}});
        // Without the partition no line of the listing mentions /boot, so the search fails one
        // step earlier and gives the other message. The expected mount state becomes "none" as
        // well.
        board.partition = "none";
        cases.push_back({"boot_not_in_the_mount_listing",
                         board,
                         {"--debug"},
                         1,
                         {{trace(started(args_debug) + attempt_rw("/boot") +
                                 Lines{"/boot partition not found in mount output"} + rw_failed),
                           fresh}},
                         Stderr::empty,
                         "",
                         "none"});
    }
    return cases;
}

// Failing mount commands and files that go wrong inside the guarded region.
std::vector<Case> failure_cases() {
    const std::string fresh = sample();
    const std::size_t n = fresh.size();
    const std::string after = fresh + standard_block;
    // The part of the trace between the two remounts, for cases that put something unusual before
    // or after it.
    const Lines applied = read_config("/boot/firmware", n) + status_line(false, false, false) +
                          adding_standard + written(after, "Config file updated successfully");
    std::vector<Case> cases;

    BoardSpec board = pi4_board(fresh);
    board.fake_path = {fake("chatty")};
    // The fake mount writes to the same standard output as bootclock. The order can only hold if
    // the debug lines so far have been passed on before each command starts; lines kept in a
    // buffer would come out after the command's text.
    cases.push_back({"remount_output_stands_between_the_debug_lines_in_order",
                     board,
                     {"--debug"},
                     0,
                     {{trace(started(args_debug) + rw_remount("/boot/firmware")) +
                           "fake mount: -o remount,rw /boot/firmware\n" + trace(applied) +
                           trace({"Attempting to mount /boot/firmware as read-only"}) +
                           "fake mount: -o remount,ro /boot/firmware\n" +
                           trace(Lines{"Remounted /boot/firmware as read-only"} + completed),
                       after}}});

    board.fake_path = {fake("ro-remount-fails")};
    // The settings are in place, so a failed final remount is reported but does not turn the run
    // into a failure. The partition stays "rw", and the command's own message reaches standard
    // error unchanged.
    cases.push_back({"read_only_remount_fails_but_the_run_succeeds",
                     board,
                     {"--debug"},
                     0,
                     {{trace(started(args_debug) + rw_remount("/boot/firmware") + applied +
                             Lines{"Attempting to mount /boot/firmware as read-only",
                                   "Error remounting /boot/firmware as read-only: command 'mount "
                                   "-o remount,ro /boot/firmware' exited with status 32"} +
                             completed),
                       after}},
                     Stderr::exact,
                     "mount: /boot/firmware: read-only remount refused (fake)\n",
                     "rw"});

    board.fake_path = {fake("rw-remount-killed")};
    // A command ended by a signal is worded differently from one that exits with a status. The
    // read-write remount did not succeed, so no read-only remount follows and config.txt stays as
    // it was.
    cases.push_back({"read_write_remount_killed_by_a_signal",
                     board,
                     {"--debug"},
                     1,
                     {{trace(started(args_debug) + rw_remount("/boot/firmware") +
                             Lines{"Error remounting /boot/firmware: command 'mount -o "
                                   "remount,rw /boot/firmware' was killed by signal 9"} +
                             rw_failed),
                       fresh}}});

    // The listing's standard error is discarded.
    board.fake_path = {fake("listing-fails")};
    // The quoted command is plain 'mount', since the listing is made without arguments. No
    // "Remounting" line appears because the failure comes before that decision. Standard error is
    // expected empty, which checks that the command's complaint is dropped.
    cases.push_back({"mount_listing_fails",
                     board,
                     {"--debug"},
                     1,
                     {{trace(started(args_debug) + attempt_rw("/boot/firmware") +
                             Lines{"Error remounting /boot/firmware: command 'mount' exited "
                                   "with status 1"} +
                             rw_failed),
                       fresh}}});

    board.fake_path = {fake("not-startable")};
    // Failing to start a command is not handled like a command that fails: the trace breaks off
    // without the rw_failed line and one line on standard error names the command. Its exact
    // wording is left open here.
    cases.push_back({"mount_cannot_be_started",
                     board,
                     {"--debug"},
                     1,
                     {{trace(started(args_debug) + attempt_rw("/boot/firmware")), fresh}},
                     Stderr::one_line_naming,
                     "mount"});

    // The listing is searched as text and the first "/boot/firmware type"
    // decides: another mount point ending in /boot/firmware, listed first and
    // read-write, makes the run skip the remount. The write then meets the
    // partition read-only: exit 1, config.txt untouched.
    board.fake_path = {fake("card-listed-first")};
    // The size line is printed, but no message follows because the write fails at its first step,
    // creating a temporary file beside config.txt. The read-only remount is still attempted, and
    // the closing line is missing since the run ends with status 1.
    cases.push_back({"another_mount_point_ending_in_boot_firmware_listed_first",
                     board,
                     {"--debug"},
                     1,
                     {{trace(started(args_debug) + already_rw("/boot/firmware") +
                             read_config("/boot/firmware", n) + status_line(false, false, false) +
                             adding_standard +
                             Lines{"Writing new config with size: " +
                                   std::to_string(written_size(after)) + " bytes"} +
                             ro_remount("/boot/firmware")),
                       fresh}},
                     Stderr::exact,
                     "bootclock: cannot create a temporary file in /boot/firmware: Read-only file "
                     "system\n"});

    // A listing that is not UTF-8 anywhere ends the run before any remount.
    board.fake_path = {fake("listing-not-utf8")};
    // The decoding error ends the run with a message on standard error instead of the debug lines
    // used for a listing that exits with an error, so neither a reason line nor rw_failed is
    // expected.
    cases.push_back({"mount_listing_not_valid_utf8",
                     board,
                     {"--debug"},
                     1,
                     {{trace(started(args_debug) + attempt_rw("/boot/firmware")), fresh}},
                     Stderr::exact,
                     "bootclock: cannot decode the output of mount: not valid UTF-8\n"});

    board.fake_path = {fake("config-vanishes")};
    // The file was there when the boot directory was chosen and is gone when it is to be read. The
    // failure falls after the read-write remount, so the partition has to be made read-only again
    // before the run ends with status 1.
    cases.push_back({"config_disappears_after_the_read_write_remount",
                     board,
                     {"--debug"},
                     1,
                     {{trace(started(args_debug) + rw_remount("/boot/firmware") +
                             Lines{"Error: /boot/firmware/config.txt not found",
                                   "Error: Failed to apply settings"} +
                             ro_remount("/boot/firmware")),
                       std::nullopt}}});

    // The reader of the debug output goes away after the read-write remount:
    // the rest of the output is lost, but the run ends normally and the
    // partition is read-only again.
    board.fake_path = {fake("stdout-reader-stops")};
    // Names a command that is put in front of bootclock and passes its output through a reader, so
    // that losing the reader does not affect the harness itself.
    board.launcher = "stdout-through-reader";
    // Only the lines up to the remount arrive, yet the file holds the new block, the status is 0
    // and the partition is read-only: a failing write to standard output must not stop the run or
    // kill it by a signal.
    cases.push_back({"debug_reader_gone_midway_still_remounts_read_only",
                     board,
                     {"--debug"},
                     0,
                     {{trace(started(args_debug) + rw_remount("/boot/firmware")), after}}});
    board.launcher.clear();

    // The byte 0xe9 announces a longer UTF-8 sequence, but a space follows it, so the text is
    // invalid. That space also ends the hex escape in the source; a following letter from a to f
    // would be taken as part of it.
    const std::string not_utf8 = "dtparam=audio=on\n# caf\xe9 au lait\n[all]\n";
    // Replaces the whole board, so no fake commands or launcher from the cases above carry over.
    board = pi4_board(not_utf8);
    // The text cannot be decoded, so the size line is missing after "Reading config file". The
    // bytes must come back exactly as they were, and the read-only remount still follows.
    cases.push_back({"config_not_valid_utf8",
                     board,
                     {"--debug"},
                     1,
                     {{trace(started(args_debug) + rw_remount("/boot/firmware") +
                             Lines{"Reading config file: /boot/firmware/config.txt"} +
                             ro_remount("/boot/firmware")),
                       not_utf8}},
                     Stderr::one_line_naming,
                     "/boot/firmware/config.txt"});
    // The same failure with --debug off: standard output stays empty, but the one-line message on
    // standard error is printed regardless.
    cases.push_back({"config_not_valid_utf8_without_debug",
                     board,
                     {"--extreme"},
                     1,
                     {{"", not_utf8}},
                     Stderr::one_line_naming,
                     "/boot/firmware/config.txt"});
    return cases;
}

// Makes a missing file visible in failure messages and distinct from an empty one, which is shown
// as an empty string.
std::string describe(const std::optional<std::string>& text) {
    return text ? *text : "(no config.txt)";
}

// ---------------------------------------------------------------------------
// config.txt that is not a plain file on the boot partition: a link that
// leads off the partition's file system, a FIFO, a device, a socket, a
// directory. Nothing is written or left behind and the partition ends
// read-only; a link within the partition still works and stays a link.

struct KindCase {
    std::string name;
    BoardSpec board; // config.txt made by board.links or board.nodes
    // Most kinds are refused, so failure is the default; the link within the partition is the one
    // that sets 0.
    int status = 1;
    std::string err;                   // exact standard error
    std::string out;                   // exact standard output
    // Lists each entry with its kind, so one comparison catches both a leftover temporary file and
    // a link that was replaced by a regular file.
    std::string tree;                  // board.sh's tree of the directories involved
    std::optional<std::string> config; // config.txt followed afterwards; nothing: no regular file
    // Each of board.files afterwards (timestamps of the run masked); a file
    // not named here must be as it was.
    std::map<std::string, std::string> files_after = {};
};

// GoogleTest finds this through the parameter's namespace and uses it to print the parameter.
// Without it, the test listing would show the object's raw bytes.
void PrintTo(const KindCase& c, std::ostream* os) {
    *os << c.name;
}

// Killed after this, so that a run that blocks fails its case.
constexpr int kind_case_time_limit = 10;

std::vector<KindCase> config_kind_cases() {
    const std::string fresh = sample();
    const std::string config = "/boot/firmware/config.txt";
    // Shared by the refused kinds. The refusal comes after "Reading config file" and before the
    // size line, and the read-only remount still follows; the reason itself goes to standard
    // error.
    const std::string refused_trace =
        trace(started(args_debug) + rw_remount("/boot/firmware") +
              Lines{"Reading config file: " + config} + ro_remount("/boot/firmware"));
    // Leaves BoardSpec::config unset because a link or node stands in its place, and sets a time
    // limit on each board. The partition keeps its default state, read-only.
    const auto board_with = [](std::vector<std::pair<std::string, std::string>> files,
                               std::vector<std::pair<std::string, std::string>> links,
                               std::vector<std::pair<std::string, std::string>> nodes = {},
                               std::vector<std::string> mounts = {}) {
        BoardSpec board;
        board.model = pi4;
        board.files = std::move(files);
        board.links = std::move(links);
        board.nodes = std::move(nodes);
        board.mounts = std::move(mounts);
        board.time_limit = kind_case_time_limit;
        return board;
    };
    // Builds the complete standard error, line feed included, since these cases compare it
    // exactly. The kind is the wording of the message, which differs from the one in the tree.
    const auto not_regular = [&](const std::string& kind) {
        return "bootclock: cannot read " + config + ": it is a " + kind + ", not a regular file\n";
    };
    std::vector<KindCase> cases;

    // The link can be followed and the file behind it is readable, so what counts is the file
    // system it lies on. Following the link afterwards still gives the fresh text.
    cases.push_back({"link_to_a_file_on_another_file_system",
                     board_with({{"/srv/other.txt", fresh}}, {{config, "/srv/other.txt"}}), 1,
                     "bootclock: cannot edit " + config +
                         ": it leads to /srv/other.txt, on another file system than "
                         "/boot/firmware\n",
                     refused_trace, config + " link -> /srv/other.txt\n/srv/other.txt file\n",
                     fresh});
    // The target's path lies below the boot directory, but "extra" is a tmpfs of its own, so
    // comparing paths would not be enough to refuse it. Mounts are made before files, which puts
    // the target on the inner file system and not underneath it.
    cases.push_back(
        {"link_onto_another_mount_inside_the_boot_directory",
         board_with({{"/boot/firmware/extra/config.txt", fresh}}, {{config, "extra/config.txt"}},
                    {}, {"/boot/firmware/extra"}),
         1,
         "bootclock: cannot edit " + config +
             ": it leads to /boot/firmware/extra/config.txt, on another file system than "
             "/boot/firmware\n",
         refused_trace,
         config + " link -> extra/config.txt\n/boot/firmware/extra directory\n"
                  "/boot/firmware/extra/config.txt file\n",
         fresh});
    {
        const std::string after = fresh + standard_block;
        // The new text ends up in real.txt, reached under both names: config.txt followed and the
        // file itself. The tree shows config.txt still as a link, so the target was updated and
        // the link not replaced.
        cases.push_back(
            {"link_within_the_partition_stays_a_link",
             board_with({{"/boot/firmware/real.txt", fresh}}, {{config, "real.txt"}}),
             0,
             "",
             road_trace({.size = fresh.size(), .steps = adding_standard, .after = after}),
             config + " link -> real.txt\n/boot/firmware/real.txt file\n",
             after,
             {{"/boot/firmware/real.txt", after}}});
    }
    // The machine's own /dev/zero, which the board shares: never opened.
    cases.push_back({"link_to_dev_zero", board_with({}, {{config, "/dev/zero"}}), 1,
                     not_regular("character device"), refused_trace,
                     config + " link -> /dev/zero\n", std::nullopt});
    struct NodeRow {
        std::string name;
        std::string node;
        std::string kind;      // in the message
        std::string tree_kind; // in board.sh's tree
    };
    // Both devices give the same message, and only the tree tells them apart by their numbers, 1:5
    // and 1:3. Opening some of these kinds could block or deliver data without end, which is where
    // the time limit comes in.
    for (const NodeRow& row :
         {NodeRow{"fifo", "fifo", "FIFO", "fifo"},
          NodeRow{"character_device_like_dev_zero", "zero", "character device", "char 1:5"},
          NodeRow{"character_device_like_dev_null", "null", "character device", "char 1:3"},
          NodeRow{"socket", "socket", "socket", "socket"},
          NodeRow{"directory", "directory", "directory", "directory"}}) {
        cases.push_back({"config_is_a_" + row.name, board_with({}, {}, {{config, row.node}}), 1,
                         not_regular(row.kind), refused_trace, config + " " + row.tree_kind + "\n",
                         std::nullopt});
    }
    return cases;
}

class EndToEndConfigKind : public ::testing::TestWithParam<KindCase> {};

TEST_P(EndToEndConfigKind, Run) {
    const KindCase& c = GetParam();
    // The prefix keeps these result directories apart from those of EndToEnd, which lie under the
    // same parent and use the bare case name.
    const std::string out_dir = BOOTCLOCK_E2E_OUT_DIR "/kind-" + c.name;
    const BoardResult r = run_on_board(c.board, {"--debug"}, out_dir);
    // Has to come before the checks: a skipped result holds the defaults, such as status -1, and
    // would fail them all.
    if (r.skipped) {
        GTEST_SKIP() << r.skip_reason;
    }
    SCOPED_TRACE("board files in " + out_dir);
    // Uses the time range measured around this very run, so a timestamp from outside it stays
    // visible as digits and fails the comparison.
    const auto masked = [&r](const std::optional<std::string>& text) {
        return text ? std::optional(mask_run_timestamps(*text, r.time_before, r.time_after))
                    : std::nullopt;
    };

    // 137 is 128 + 9, the status for a process killed by signal 9.
    EXPECT_EQ(r.status, c.status) << "(137: killed at the time limit of " << kind_case_time_limit
                                  << " s)";
    EXPECT_EQ(r.err, c.err) << "standard error";
    EXPECT_EQ(r.out, c.out) << "standard output";
    // Every entry of the directories involved, with its kind: no temporary
    // file anywhere, links still links.
    EXPECT_EQ(r.tree, c.tree) << "the directories afterwards";
    EXPECT_EQ(describe(masked(r.config_after)), describe(c.config)) << "config.txt afterwards";
    // For each file placed on the board, the case's own expectation applies if it names the path,
    // and the original bytes otherwise. In link_within_the_partition_stays_a_link that is the text
    // with the new block; in the refused cases the file must be untouched.
    for (const auto& [path, bytes] : c.board.files) {
        const auto expected = c.files_after.find(path);
        const auto found = r.files_after.find(path);
        ASSERT_NE(found, r.files_after.end()) << path;
        EXPECT_EQ(masked(found->second),
                  std::optional(expected == c.files_after.end() ? bytes : expected->second))
            << path << " afterwards";
    }
    EXPECT_EQ(r.mount_state, "ro") << "mount state of the partition afterwards";
}

// ---------------------------------------------------------------------------
// Running a case.

std::string drop_single_core_draw(const std::string& out) {
    // Copies the output line by line and leaves out the two messages of the draw. Other lines keep
    // their order, so the rest of the trace is still compared exactly.
    std::string kept;
    std::size_t pos = 0;
    while (pos < out.size()) {
        std::size_t end = out.find('\n', pos);
        // The end is set just past the line feed, so that each piece includes it. A last line
        // without one runs to the end of the text and is kept, which also guarantees that the loop
        // ends.
        end = end == std::string::npos ? out.size() : end + 1;
        const std::string_view line(out.data() + pos, end - pos);
        // The view points into out, which outlives the loop. The whole line must match, line feed
        // included, so a longer line with the same beginning is not dropped.
        if (line != "DEBUG: Lotto passed (10% chance)\n" &&
            line != "DEBUG: Single-core enabled (30% secondary chance)\n") {
            kept += line;
        }
        pos = end;
    }
    return kept;
}

class EndToEnd : public ::testing::TestWithParam<Case> {};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

// Runs the case once and then checks status, output together with config.txt, standard error,
// mount state and leftovers. Apart from the skip, the checks continue after a failure, so one run
// reports all differences.
TEST_P(EndToEnd, Run) {
    const Case& c = GetParam();
    const std::string out_dir = BOOTCLOCK_E2E_OUT_DIR "/" + c.name;
    const BoardResult r = run_on_board(c.board, c.args, out_dir);
    if (r.skipped) {
        GTEST_SKIP() << r.skip_reason;
    }
    SCOPED_TRACE("board files in " + out_dir);

    EXPECT_EQ(r.status, c.status);
    // Only cases that ask for it are filtered; elsewhere a stray line of the draw counts as a
    // difference.
    const std::string out = c.drop_single_core_draw ? drop_single_core_draw(r.out) : r.out;
    const std::optional<std::string> config =
        r.config_after
            ? std::optional(mask_run_timestamps(*r.config_after, r.time_before, r.time_after))
            : std::nullopt;
    bool matched = false;
    for (const Outcome& outcome : c.outcomes) {
        // Both parts must fit the same outcome. Comparing the optionals directly also demands that
        // a missing file is expected as missing.
        matched = matched || (out == outcome.out && config == outcome.config);
    }
    if (!matched) {
        // Show the differences from the outcome whose output starts most alike.
        const Outcome* best = &c.outcomes.front();
        std::size_t best_prefix = 0;
        for (const Outcome& outcome : c.outcomes) {
            // The form with both end iterators stops at the shorter text, so outputs of different
            // lengths can be compared. The distance from the beginning is the length of the common
            // start.
            const auto mismatch =
                std::mismatch(out.begin(), out.end(), outcome.out.begin(), outcome.out.end());
            const auto prefix = static_cast<std::size_t>(mismatch.first - out.begin());
            // A tie keeps the earlier outcome, so with silent runs, where all outputs are empty,
            // the differences shown are those from the first one listed.
            if (prefix > best_prefix) {
                best = &outcome;
                best_prefix = prefix;
            }
        }
        EXPECT_EQ(out, best->out) << "standard output";
        EXPECT_EQ(describe(config), describe(best->config)) << "config.txt afterwards";
        // Says how many outcomes were tried, because the two comparisons above show the
        // differences from just one of them.
        ADD_FAILURE() << "the run matches none of its " << c.outcomes.size()
                      << " acceptable outcome(s)";
    }

    switch (c.err_kind) {
    case Stderr::empty:
        EXPECT_EQ(r.err, "") << "standard error";
        break;
    case Stderr::exact:
        EXPECT_EQ(r.err, c.err) << "standard error";
        break;
    case Stderr::one_line_naming:
        EXPECT_NE(r.err.find(c.err), std::string::npos) << "standard error: " << r.err;
        // The first line feed must be the last character, which rules out a second line. The test
        // for empty text comes first because back() must not be called on an empty string.
        EXPECT_TRUE(!r.err.empty() && r.err.back() == '\n' && r.err.find('\n') == r.err.size() - 1)
            << "standard error is not one line: " << r.err;
        break;
    }
    EXPECT_EQ(r.mount_state, c.mount_state) << "mount state of the partition afterwards";
    expect_files_unchanged(c.board, r);
    for (const auto& name : r.config_dir_names) {
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix. The real config.txt does not begin with a dot and passes.
        EXPECT_NE(name.rfind(".config.txt", 0), 0U) << "temporary file left behind: " << name;
    }
}

// Runs on one config.txt after another, each on the text the previous run
// left: what bootclock writes is what its next run recognises. The section
// path keeps the line feeds around each removed block, so the empty lines
// before the block grow by two with every replacement. A file that ended
// under a conditional filter gets one "[all]" line with the first run, and
// keeps it to the end.
class EndToEndRepeated : public ::testing::TestWithParam<bool> {};

TEST_P(EndToEndRepeated, ExtremeThenUpdateThenLottoForceThenUndo) {
    struct Step {
        std::vector<std::string> args;
        std::string config; // expected afterwards
    };
    const bool under_filter = GetParam();
    const std::string shipped = under_filter ? pi4_tail_sample() : sample();
    // What the first run makes of the shipped text apart from the block. All later expectations
    // build on it, which is how the test checks that "[all]" is added once and never removed.
    const std::string fresh = shipped + (under_filter ? "[all]" : "");
    // The runs of line feeds follow from the removals: the first run removes nothing, the second
    // leaves 2, the third 4 and the undo 6. The last undo finds no block and leaves the text
    // alone, so its expectation equals the one before.
    const std::vector<Step> steps = {
        {{"--extreme"}, fresh + extreme_block},
        {{}, fresh + "\n\n" + standard_block},
        {{"--lotto", "--force"}, fresh + "\n\n\n\n" + standard_block},
        {{"--undo"}, fresh + "\n\n\n\n\n\n"},
        {{"--undo"}, fresh + "\n\n\n\n\n\n"},
    };
    // Only config changes from step to step. Each run therefore starts again with a partition
    // mounted read-only, whatever the previous one did.
    BoardSpec board = with_model(pi4_board(shipped), zero_w); // no core lines by chance
    const std::string out_prefix = under_filter ? "/repeated-under-filter-" : "/repeated-";
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& step = steps[i];
        SCOPED_TRACE("step " + std::to_string(i + 1));
        const BoardResult r = run_on_board(
            board, step.args, BOOTCLOCK_E2E_OUT_DIR + out_prefix + std::to_string(i + 1));
        if (r.skipped) {
            GTEST_SKIP() << r.skip_reason;
        }
        EXPECT_EQ(r.status, 0);
        // No step uses --debug, so both output streams have to stay empty.
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.mount_state, "ro");
        // An ASSERT because the next lines dereference the text and pass it on; without a file the
        // remaining steps would have nothing to work on.
        ASSERT_TRUE(r.config_after.has_value());
        EXPECT_EQ(mask_run_timestamps(*r.config_after, r.time_before, r.time_after), step.config);
        // The raw text is handed on, not the masked one: the next run has to recognise a block
        // with a real timestamp, just as it would on a board.
        board.config = r.config_after;
    }
}

// The fixture files hold exactly the traces composed from the pieces above.
TEST(EndToEndFixtures, TypicalRoadTracesAreTheComposedOnes) {
    // Compares two texts without running a board, so it also guards the fixtures on machines where
    // the board cases are skipped. After a change to a trace line, both the helpers and the two
    // files need updating.
    for (const bool read_only : {false, true}) {
        SCOPED_TRACE(read_only ? "read-only partition" : "read-write partition");
        EXPECT_EQ(typical_road_fixture(read_only), typical_road_trace(read_only));
    }
}

// Makes the test names readable: a case appears as
// Settings/EndToEnd.Run/typical_road_extreme_is_silent and can be picked by that name instead of
// by its index.
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Settings, EndToEnd, ::testing::ValuesIn(settings_cases()), case_name);
// Runs the sequence twice: false starts from the sample, true from the file that ends under the Pi
// 4 filter.
INSTANTIATE_TEST_SUITE_P(Config, EndToEndRepeated, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "ending_under_a_filter"
                                                           : "ending_with_all");
                         });
INSTANTIATE_TEST_SUITE_P(CommandLine, EndToEnd, ::testing::ValuesIn(command_line_cases()),
                         case_name);
INSTANTIATE_TEST_SUITE_P(Host, EndToEnd, ::testing::ValuesIn(host_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(Failures, EndToEnd, ::testing::ValuesIn(failure_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(ConfigKinds, EndToEndConfigKind, ::testing::ValuesIn(config_kind_cases()),
                         [](const ::testing::TestParamInfo<KindCase>& info) {
                             return info.param.name;
                         });

} // namespace
} // namespace bootclock::e2e
