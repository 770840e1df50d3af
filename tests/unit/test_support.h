#pragma once

// Small fixtures shared by the unit tests: a temporary directory, whole-file
// helpers and a capture of the debug lines.

#include "common/debug_log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace bootclock::testing {

// A fresh directory under the system's temporary directory, removed with
// everything in it at the end of the test.
class TempDir {
  public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "bootclock-unit-XXXXXX");
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("cannot create a temporary directory");
        }
        path_ = pattern;
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }

    const std::string& path() const {
        return path_;
    }
    std::string file(std::string_view name) const {
        return path_ + "/" + std::string(name);
    }

  private:
    std::string path_;
};

inline void write_bytes(const std::string& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

inline std::string read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Names of the entries of a directory, sorted.
inline std::set<std::string> directory_entries(const std::string& path) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

inline std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The message of the E that `action` throws, or nothing when it returns.
// Another exception goes on to the test, which reports it.
template <typename E, typename Action>
std::optional<std::string> thrown_message(const Action& action) {
    try {
        action();
    } catch (const E& e) {
        return e.what();
    }
    return std::nullopt;
}

// The blocks bootclock appends, spelled out for expected texts: a line feed,
// the marker line and "#" with the timestamp; then, for a settings block, the
// profile's five value lines, the core lines when asked for and the profile's
// state line; for the lotto record the state line "mm_update=3" alone.
struct ProfileLines {
    const char* values;
    const char* state;
};
inline const ProfileLines standard_lines = {"arm_freq=500\n"
                                            "gpu_freq=175\n"
                                            "core_freq=175\n"
                                            "sdram_freq=275\n"
                                            "over_voltage=-3\n",
                                            "mm_update=1\n"};
inline const ProfileLines extreme_lines = {"arm_freq=400\n"
                                           "gpu_freq=150\n"
                                           "core_freq=150\n"
                                           "sdram_freq=250\n"
                                           "over_voltage=-4\n",
                                           "mm_update=2\n"};

inline std::string marker_and_timestamp(std::string_view timestamp) {
    return "\n#UC8776832\n#" + std::string(timestamp) + "\n";
}
inline std::string block_text(const ProfileLines& lines, std::string_view timestamp,
                              bool core_lines = false) {
    return marker_and_timestamp(timestamp) + lines.values +
           (core_lines ? "# Core configuration\n"
                         "arm_control=0x1\n"
                         "\n"
                       : "") +
           lines.state;
}
inline std::string lotto_record_text(std::string_view timestamp) {
    return marker_and_timestamp(timestamp) + "mm_update=3\n";
}

// A random draw that gives the scripted values in order; a draw beyond them
// fails the test.
inline std::function<double()> scripted_draw(std::deque<double>& draws) {
    return [&draws] {
        if (draws.empty()) {
            ADD_FAILURE() << "a random draw that was not scripted";
            return 0.99;
        }
        const double d = draws.front();
        draws.pop_front();
        return d;
    };
}

// Sends the debug lines into a string for the lifetime of the object,
// through a stdio stream in memory as the program writes standard output.
class DebugCapture {
  public:
    DebugCapture() {
        open();
    }
    DebugCapture(const DebugCapture&) = delete;
    DebugCapture& operator=(const DebugCapture&) = delete;
    ~DebugCapture() {
        close();
    }

    std::string text() const {
        std::fflush(sink_);
        return {buffer_, size_};
    }
    // The messages without their "DEBUG: " prefix; a line without the prefix
    // is kept whole so that a comparison shows it.
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& line : split_lines(text())) {
            constexpr std::string_view prefix = "DEBUG: ";
            out.push_back(line.starts_with(prefix) ? line.substr(prefix.size()) : "!" + line);
        }
        return out;
    }
    void clear() {
        close();
        open();
    }

  private:
    void open() {
        sink_ = ::open_memstream(&buffer_, &size_);
        if (sink_ == nullptr) {
            throw std::runtime_error("cannot open a memory stream for the debug lines");
        }
        set_debug_output(sink_);
    }
    void close() {
        set_debug_output(nullptr);
        std::fclose(sink_);
        std::free(buffer_);
        buffer_ = nullptr;
        size_ = 0;
    }

    std::FILE* sink_ = nullptr;
    char* buffer_ = nullptr;
    std::size_t size_ = 0;
};

} // namespace bootclock::testing
