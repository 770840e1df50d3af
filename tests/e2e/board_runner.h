#pragma once

// Runs the real bootclock binary on a simulated board through board.sh and
// collects what the run left behind. Meant for reuse by any test binary that
// wants to drive bootclock end to end (under a launcher such as strace or
// qemu, or with fake commands first on PATH).

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace bootclock::e2e {

// One simulated board. Every byte string is written to the board exactly.
struct BoardSpec {
    std::optional<std::string> model;   // /proc/device-tree/model, or none
    std::optional<std::string> cpuinfo; // /proc/cpuinfo, or none
    // Where the tmpfs boot partition is mounted: "/boot/firmware", "/boot/efi",
    // "/boot" or "none".
    std::string partition = "/boot/firmware";
    bool read_only = true;              // the partition's state before the run
    std::optional<std::string> config;  // config.txt, or none
    std::string config_dir;             // where config.txt goes; empty: the partition
    bool as_nobody = false;             // run as uid/gid 65534 through setpriv
    std::vector<std::string> fake_path; // directories put first on PATH
    std::string launcher;               // command prefix; empty: BOARD_LAUNCHER or none
    // Further files put on the board before the run: absolute path, bytes.
    std::vector<std::pair<std::string, std::string>> files;
    // Further tmpfs mounts, made before the files, links and nodes.
    std::vector<std::string> mounts;
    // Symbolic links (path, target) and special files (path, and "fifo",
    // "socket", "directory", "null" or "zero"), made after the files and
    // replacing whatever is at their path, config.txt too.
    std::vector<std::pair<std::string, std::string>> links;
    std::vector<std::pair<std::string, std::string>> nodes;
    int time_limit = 0; // seconds after which bootclock is killed; 0: none
    // Further paths whose files are recorded after the run, as `files` are.
    std::vector<std::string> collect;
    std::string binary; // the program to run; empty: bootclock_binary()
};

struct BoardResult {
    bool skipped = false;
    std::string skip_reason;
    int status = -1; // bootclock's exit status (128+N: killed by signal N)
    std::string out; // its standard output
    std::string err; // its standard error
    std::optional<std::string> config_before;
    std::optional<std::string> config_after;
    std::vector<std::string> config_dir_names; // entries beside config.txt afterwards
    std::string mount_state;                   // "ro", "rw", "none" or "unmounted"
    std::string time_before;                   // local time, 14 digits, before the run
    std::string time_after;                    // and after it
    std::string out_dir;                       // where board.sh left its files
    // Each of BoardSpec::files and BoardSpec::collect after the run, by path;
    // nothing: it went away (or is no longer a regular file).
    std::map<std::string, std::optional<std::string>> files_after;
    // Every entry of the directories involved, "PATH KIND" a line, sorted
    // (board.sh's "tree": links with "-> TARGET", devices with "MAJOR:MINOR").
    std::string tree;
};

// The binary under test: BOOTCLOCK_BIN when set, else the one built here.
std::string bootclock_binary();

// Runs bootclock with args on the board; board.sh writes its files into
// out_dir (created, emptied of earlier results). A board that cannot be built
// here (not root, no namespaces) gives a skipped result with the reason; any
// other harness failure throws std::runtime_error.
BoardResult run_on_board(const BoardSpec& board, const std::vector<std::string>& args,
                         const std::string& out_dir);

// The text with every line "#" + 14 digits whose digits lie between from and
// to (inclusive; the run's time range) replaced by "#@NOW@"; other timestamp
// lines stay as they are.
std::string mask_run_timestamps(const std::string& text, const std::string& from,
                                const std::string& to);

// The whole content of a file; throws when it cannot be read.
std::string read_whole_file(const std::string& path);

} // namespace bootclock::e2e
