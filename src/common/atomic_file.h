#pragma once

// Replacing a file's whole content crash-safely: the new content goes into a
// temporary file beside the target, which is then renamed over it. Failures
// throw std::system_error naming the operation and the path.

#include "common/file_descriptor.h"

#include <string>
#include <string_view>

namespace bootclock {

// A temporary file beside the file it will replace. write() the new content,
// then commit() gives it the target's permission bits and owner, makes it
// durable, renames it over the target and makes the rename durable too, in
// an order that leaves the old content or the new one after a power cut, on
// FAT as well, also once the next boot's fsck has repaired the partition. If commit() is never
// reached the destructor removes the temporary file, so the target is never touched. A target that
// is a symbolic link is resolved: the file it points to is replaced and the link stays.
class AtomicFile {
  public:
    explicit AtomicFile(const std::string& target_path);
    // The same, except that a target with nothing at its path (not even a
    // dangling link) is created by the rename: the new file gets the
    // permission bits and owner of the file at like_path, a file of the same
    // directory whose mode the new one should have.
    AtomicFile(const std::string& target_path, const std::string& like_path);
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
    std::string like_path_; // set only when the target does not exist yet
    FileDescriptor file_;
    bool committed_ = false;
};

// Replaces the file's content crash-safely through an AtomicFile.
void replace_file(const std::string& path, std::string_view content);

// The same, creating the file when nothing stands at its path yet, with the
// permission bits and owner of like_path.
void replace_or_create_file(const std::string& path, std::string_view content,
                            const std::string& like_path);

// The temporary files of an AtomicFile for a target named "config.txt" are
// named ".config.txt.bootclock-" followed by six letters or digits.
inline constexpr std::string_view temporary_suffix = ".bootclock-";
bool is_temporary_file_name(std::string_view name, std::string_view target_base);
// Whether the name is that of a temporary file for any target: "." + a name
// + ".bootclock-" + six letters or digits.
bool is_any_temporary_file_name(std::string_view name);

// Removes the regular files in the directory whose names are exactly those of
// temporary files for the target named target_base: leftovers of a run that
// was killed before its rename. Best effort: failures are ignored. Called by
// AtomicFile::commit() once the new content is in place.
void remove_stale_temporary_files(const std::string& directory, const std::string& target_base);

} // namespace bootclock
