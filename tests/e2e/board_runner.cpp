/*
 * Runs bootclock on a simulated board for the end-to-end tests and gathers what the run left
 * behind. run_on_board writes the board's inputs under the output directory, turns the BoardSpec
 * into a board.sh command line, runs it, and reads the result files back into a BoardResult. A
 * board that cannot be built here comes back as skipped, while a failure of the harness itself is
 * thrown, so neither is mistaken for bootclock's own exit status. mask_run_timestamps makes texts
 * holding the time of a run comparable.
 */
#include "board_runner.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves the declaration of environ to the program; posix_spawn below passes it on to the
// child.
extern char** environ;

#ifndef BOOTCLOCK_E2E_BOARD_SCRIPT
#error "BOOTCLOCK_E2E_BOARD_SCRIPT must name board.sh"
#endif
#ifndef BOOTCLOCK_E2E_DEFAULT_BINARY
#error "BOOTCLOCK_E2E_DEFAULT_BINARY must name the bootclock binary"
#endif

namespace bootclock::e2e {

namespace fs = std::filesystem;

namespace {

// The exit status of board.sh that counts as a skip; its standard error then holds the reason.
constexpr int skip_status = 77;

// Keeps a missing file (nullopt) apart from an empty one (an empty string).
std::optional<std::string> read_if_exists(const std::string& path) {
    if (!fs::exists(path)) {
        return std::nullopt;
    }
    return read_whole_file(path);
}

void write_whole_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    // Flushing here brings out write errors that the destructor would swallow. A failed open is
    // caught too, as the stream is then already in a failed state.
    if (!out.flush()) {
        throw std::runtime_error("cannot write " + path);
    }
}

std::string trim_line_end(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

// Empty lines are dropped: "a\n\nb\n" gives "a" and "b".
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) {
            lines.push_back(line);
        }
    }
    return lines;
}

// Runs argv without a shell, its standard error going to err_path; returns
// the exit status.
int run_command(const std::vector<std::string>& argv, const std::string& err_path) {
    // These pointers borrow from argv, which must stay unchanged until the spawn. The const_cast
    // only meets the signature of posix_spawn, which does not modify the strings.
    std::vector<char*> args;
    for (const auto& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    // The posix_spawn family returns the error number instead of setting errno, so the returned
    // value is what gets described.
    const auto check = [&argv](int error, const char* call) {
        if (error != 0) {
            throw std::runtime_error(std::string(call) + " for " + argv[0] + ": " +
                                     std::strerror(error));
        }
    };
    posix_spawn_file_actions_t actions;
    check(posix_spawn_file_actions_init(&actions), "posix_spawn_file_actions_init");
    // Made only after the init succeeded, so the actions are destroyed on every later way out,
    // throws included.
    const std::unique_ptr<posix_spawn_file_actions_t, int (*)(posix_spawn_file_actions_t*)>
        actions_guard(&actions, posix_spawn_file_actions_destroy);
    check(posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0),
          "posix_spawn_file_actions_addopen");
    check(posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(),
                                           O_WRONLY | O_CREAT | O_TRUNC, 0644),
          "posix_spawn_file_actions_addopen");
    pid_t pid = -1;
    // posix_spawn does not search PATH, so argv[0] has to be a path. Standard output is inherited.
    const int error = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
    if (error != 0) {
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(error));
    }
    int wait_status = 0;
    // A signal handled by this process can interrupt the wait; it is then repeated, or the child
    // would be left unreaped.
    while (waitpid(pid, &wait_status, 0) < 0) {
        if (errno != EINTR) {
            throw std::runtime_error("cannot wait for " + argv[0]);
        }
    }
    if (!WIFEXITED(wait_status)) {
        throw std::runtime_error(argv[0] + " was killed by a signal");
    }
    return WEXITSTATUS(wait_status);
}

// True for "#" and 14 digits that lie between from and to, both included. With bounds that differ
// only in their endings, 00 and 05, a line ending in 03 matches and one ending in 06 does not.
// Both bounds must be 14 digits as well, or the string comparison loses its meaning.
bool is_run_timestamp_line(std::string_view line, const std::string& from, const std::string& to) {
    if (line.size() != 15 || line[0] != '#') {
        return false;
    }
    const std::string_view digits = line.substr(1);
    for (const char c : digits) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    // Same-length digit strings compare like the times they show.
    return digits >= from && digits <= to;
}

} // namespace

std::string read_whole_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot open " + path);
    }
    std::ostringstream content;
    // For an empty file this sets the failbit of content, but str() still returns an empty string,
    // so no error arises.
    content << in.rdbuf();
    return content.str();
}

std::string bootclock_binary() {
    const char* from_env = std::getenv("BOOTCLOCK_BIN");
    // A variable that is set but empty counts as unset.
    return from_env != nullptr && *from_env != '\0' ? from_env : BOOTCLOCK_E2E_DEFAULT_BINARY;
}

// The status returned in the result is the one recorded in the output directory, not that of
// board.sh. A skipped result has only its reason and out_dir filled in by this function.
BoardResult run_on_board(const BoardSpec& board, const std::vector<std::string>& args,
                         const std::string& out_dir) {
    BoardResult result;
    result.out_dir = out_dir;
    if (geteuid() != 0) {
        // board.sh would say the same, but only after its inputs were written.
        result.skipped = true;
        result.skip_reason = "needs root to build the simulated board (running as uid " +
                             std::to_string(geteuid()) + ")";
        return result;
    }
    // Results of an earlier run must not be read as this one's. Everything under out_dir is lost,
    // so it has to be a directory the test can give up.
    fs::remove_all(out_dir);
    const fs::path input = fs::path(out_dir) / "input";
    fs::create_directories(input);

    std::vector<std::string> argv = {
        "/bin/bash",   BOOTCLOCK_E2E_BOARD_SCRIPT,
        "--out",       out_dir,
        "--bootclock", board.binary.empty() ? bootclock_binary() : board.binary,
        "--partition", board.partition,
        "--mode",      board.read_only ? "ro" : "rw",
        "--user",      board.as_nobody ? "nobody" : "root"};
    // An unset model passes no option at all, whereas an empty one passes an empty file; cpuinfo
    // and config work alike.
    if (board.model) {
        write_whole_file(input / "model", *board.model);
        argv.insert(argv.end(), {"--model-file", input / "model"});
    }
    if (board.cpuinfo) {
        write_whole_file(input / "cpuinfo", *board.cpuinfo);
        argv.insert(argv.end(), {"--cpuinfo-file", input / "cpuinfo"});
    }
    if (board.config) {
        write_whole_file(input / "config.txt", *board.config);
        argv.insert(argv.end(), {"--config", input / "config.txt"});
    }
    if (!board.config_dir.empty()) {
        argv.insert(argv.end(), {"--config-dir", board.config_dir});
    }
    for (std::size_t i = 0; i < board.files.size(); ++i) {
        const auto& [dest, bytes] = board.files[i];
        // Numbered names (file-0, file-1) keep the inputs apart even when two destinations share a
        // base name.
        const fs::path source = input / ("file-" + std::to_string(i));
        write_whole_file(source, bytes);
        argv.insert(argv.end(), {"--file", dest + "=" + source.string()});
    }
    for (const auto& dir : board.mounts) {
        argv.insert(argv.end(), {"--mount", dir});
    }
    for (const auto& [path, target] : board.links) {
        argv.insert(argv.end(), {"--link", path + "=" + target});
    }
    for (const auto& [path, kind] : board.nodes) {
        argv.insert(argv.end(), {"--node", path + "=" + kind});
    }
    if (board.time_limit > 0) {
        argv.insert(argv.end(), {"--time-limit", std::to_string(board.time_limit)});
    }
    for (const auto& dest : board.collect) {
        argv.insert(argv.end(), {"--collect", dest});
    }
    for (const auto& dir : board.fake_path) {
        argv.insert(argv.end(), {"--path", dir});
    }
    if (!board.launcher.empty()) {
        argv.insert(argv.end(), {"--launcher", board.launcher});
    }
    // Ends the harness's own options; what follows are the arguments under test, which may look
    // like options too.
    argv.emplace_back("--");
    argv.insert(argv.end(), args.begin(), args.end());

    const std::string harness_err = (input / "board-stderr").string();
    const int harness_status = run_command(argv, harness_err);
    // Tested before the general failure below, which would otherwise throw for a skip.
    if (harness_status == skip_status) {
        result.skipped = true;
        result.skip_reason = trim_line_end(read_whole_file(harness_err));
        return result;
    }
    if (harness_status != 0) {
        throw std::runtime_error("board.sh failed with status " + std::to_string(harness_status) +
                                 ": " + read_whole_file(harness_err));
    }
    const fs::path dir(out_dir);
    // stoi ignores a line feed after the number and throws if there is no number.
    result.status = std::stoi(read_whole_file(dir / "status"));
    result.out = read_whole_file(dir / "stdout");
    result.err = read_whole_file(dir / "stderr");
    result.config_before = read_if_exists(dir / "config-before");
    result.config_after = read_if_exists(dir / "config-after");
    result.config_dir_names = split_lines(read_whole_file(dir / "config-dir"));
    result.mount_state = trim_line_end(read_whole_file(dir / "mount-state"));
    result.time_before = trim_line_end(read_whole_file(dir / "time-before"));
    result.time_after = trim_line_end(read_whole_file(dir / "time-after"));
    result.tree = read_whole_file(dir / "tree");
    for (const auto& file : board.files) {
        // Joined as strings because the / operator of fs::path would drop the left side when the
        // destination is absolute. The destination must therefore begin with a slash.
        result.files_after[file.first] = read_if_exists(dir.string() + "/files" + file.first);
    }
    for (const auto& dest : board.collect) {
        result.files_after[dest] = read_if_exists(dir.string() + "/files" + dest);
    }
    return result;
}

// Replaces each line that is a timestamp within the bounds by a fixed mark and copies all else
// unchanged, so a timestamp from outside the run still shows up as a difference.
std::string mask_run_timestamps(const std::string& text, const std::string& from,
                                const std::string& to) {
    std::string result;
    result.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t end = text.find('\n', pos);
        const std::size_t line_end = end == std::string::npos ? text.size() : end;
        const std::string_view line(text.data() + pos, line_end - pos);
        result += is_run_timestamp_line(line, from, to) ? std::string_view("#@NOW@") : line;
        // The last line had no line feed, so none is added.
        if (end == std::string::npos) {
            break;
        }
        result += '\n';
        pos = end + 1;
    }
    return result;
}

} // namespace bootclock::e2e
