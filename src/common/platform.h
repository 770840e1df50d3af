#pragma once

// Every call into the operating system that the program makes: files,
// processes and the user id. The rest of the code is plain string work.
// Failures that the callers do not expect throw std::runtime_error (or
// std::system_error) whose message names the operation and the path.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bootclock {

// Whole content of a file, or nothing when it does not exist (ENOENT or
// ENOTDIR on the way). Any other failure throws.
std::optional<std::string> read_file_if_exists(const std::string& path);

// Whole content of a file; a missing file throws too.
std::string read_file(const std::string& path);

// Whether the path names something, following symbolic links. A dangling link
// does not exist. Failures other than "no such entry" throw.
bool path_exists(const std::string& path);

unsigned effective_uid();

// A temporary file beside the file it will replace. write() the new content,
// then commit() gives it the target's permission bits and owner, makes it
// durable, renames it over the target and makes the rename durable too (the
// renamed file, then its directory), so that a power cut leaves the old
// content or the new one, on FAT as well. If commit() is never reached the
// destructor removes the temporary file, so the target is never touched. A
// target that is a symbolic link is resolved: the file it points to is
// replaced and the link stays.
class AtomicFile {
  public:
    explicit AtomicFile(const std::string& target_path);
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;
    ~AtomicFile();

    void write(std::string_view data);
    void commit();

    const std::string& temporary_path() const {
        return temp_path_;
    }

  private:
    std::string target_;
    std::string temp_path_;
    int fd_ = -1;
    bool committed_ = false;
};

// Replaces the file's content crash-safely through an AtomicFile.
void replace_file(const std::string& path, std::string_view content);

// The temporary files of an AtomicFile for a target named "config.txt" are
// named ".config.txt.bootclock-" followed by six letters or digits.
inline constexpr std::string_view temporary_suffix = ".bootclock-";
bool is_temporary_file_name(std::string_view name, std::string_view target_base);

// Removes the regular files in the directory whose names are exactly those of
// temporary files for the target named target_base: leftovers of a run that
// was killed before its rename. Best effort: failures are ignored. Called by
// AtomicFile::commit() once the new content is in place.
void remove_stale_temporary_files(const std::string& directory, const std::string& target_base);

struct ProcessResult {
    bool exited = false; // false: killed by a signal
    int status = 0;      // exit status, or the signal number when !exited
    std::string output;  // standard output, when captured

    bool succeeded() const {
        return exited && status == 0;
    }
};

// Runs a program found by name on PATH, without a shell, and waits for it.
// With capture_output its standard output is returned and its standard error
// discarded; otherwise both are inherited. Our own standard output is flushed
// first so that lines keep their order. A program that cannot be started throws.
ProcessResult run_process(const std::vector<std::string>& argv, bool capture_output);

// "mount -o remount,ro /boot exited with status 32" and the like.
std::string describe_process_failure(const std::vector<std::string>& argv,
                                     const ProcessResult& result);

} // namespace bootclock

namespace bootclock {

// A number drawn uniformly from [0, 1), never 1.0, from the operating
// system's entropy source.
double random_unit_draw();

} // namespace bootclock
