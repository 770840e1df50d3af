// Throughput of the configuration text operations on typical, large and
// adversarial texts. Run: build/default/bench/bootclock_bench
#include "bootconfig/settings_apply.h"
#include "bootconfig/settings_block.h"
#include "bootconfig/settings_removal.h"
#include "bootconfig/settings_state.h"
#include "plan/config_plan.h"

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <string>

namespace bootclock {
namespace {

constexpr std::string_view timestamp = "20261215071358";

// The head of a recent board OS's config.txt, without any block.
constexpr std::string_view typical_head =
    "# For more options and information see\n"
    "# http://rptl.io/configtxt\n"
    "# Some settings may impact device functionality. See link above for details\n"
    "\n"
    "# Uncomment some or all of these to enable the optional hardware interfaces\n"
    "#dtparam=i2c_arm=on\n"
    "#dtparam=i2s=on\n"
    "#dtparam=spi=on\n"
    "\n"
    "# Enable audio (loads snd_bcm2835)\n"
    "dtparam=audio=on\n"
    "\n"
    "# Additional overlays and parameters are documented\n"
    "# /boot/firmware/overlays/README\n"
    "\n"
    "# Automatically load overlays for detected cameras\n"
    "camera_auto_detect=1\n"
    "\n"
    "# Automatically load overlays for detected DSI displays\n"
    "display_auto_detect=1\n"
    "\n"
    "# Automatically load initramfs files, if found\n"
    "auto_initramfs=1\n"
    "\n"
    "# Enable DRM VC4 V3D driver\n"
    "dtoverlay=vc4-kms-v3d\n"
    "max_framebuffers=2\n"
    "\n"
    "# Don't have the firmware create an initial video= setting in cmdline.txt.\n"
    "# Use the kernel's default instead.\n"
    "disable_fw_kms_setup=1\n"
    "\n"
    "# Run in 64-bit mode\n"
    "arm_64bit=1\n"
    "\n"
    "# Disable compensation for displays with overscan\n"
    "disable_overscan=1\n"
    "\n"
    "# Run as fast as firmware / board allows\n"
    "arm_boost=1\n"
    "\n"
    "[cm4]\n"
    "# Enable host mode on the 2711 built-in XHCI USB controller.\n"
    "# This line should be removed if the legacy DWC2 controller is required\n"
    "# (e.g. for USB device mode) or if USB support is not required.\n"
    "otg_mode=1\n"
    "\n"
    "[cm5]\n"
    "dtoverlay=dwc2,dr_mode=host\n"
    "\n"
    "[all]\n"
    "enable_uart=1\n"
    "# hdmi_force_hotplug=1\n"
    "# gpu_mem=128\n";

std::string typical_config() {
    std::string text(typical_head);
    while (text.size() < 2048 - 150) {
        text += "# padding comment line of a typical file\n";
    }
    return text + compose_settings_block(Profile::standard, timestamp, false);
}

// Realistic content with a block in every copy, repeated up to `size` bytes.
// The first [all] section holds a block, so the section path does the work.
std::string repeated_config(std::size_t size) {
    const std::string unit = std::string(typical_head) +
                             compose_settings_block(Profile::extreme, timestamp, true) +
                             compose_lotto_record(timestamp);
    std::string text;
    text.reserve(size + unit.size());
    while (text.size() < size) {
        text += unit;
    }
    return text;
}

// Marker lines with no state line anywhere, after an [all] header.
std::string marker_lines(std::size_t size) {
    std::string text = "[all]\n";
    while (text.size() < size) {
        text += "#UC8776832\n";
    }
    return text;
}

std::string line_feeds(std::size_t size) {
    return std::string(size, '\n');
}

// Lines that hold a "[" but are no section header, and a last line with a
// "[" and no "]" that runs over the whole text: the worst cases for the
// search of the last section header.
std::string brackets(std::size_t size) {
    std::string text;
    text.reserve(size);
    while (text.size() < size / 2) {
        text += "dtoverlay=x [not a header]\n";
    }
    text += '[';
    text.resize(size, '[');
    return text;
}

enum class Input { typical, repeated_1m, repeated_32m, markers_32m, line_feeds_32m, brackets_32m };

std::string make_input(Input input) {
    constexpr std::size_t mb = 1024 * 1024;
    switch (input) {
    case Input::typical:
        return typical_config();
    case Input::repeated_1m:
        return repeated_config(mb);
    case Input::repeated_32m:
        return repeated_config(32 * mb);
    case Input::markers_32m:
        return marker_lines(32 * mb);
    case Input::line_feeds_32m:
        return line_feeds(32 * mb);
    case Input::brackets_32m:
        break;
    }
    return brackets(32 * mb);
}

ApplyHooks fixed_hooks() {
    return {[] { return std::string(timestamp); }, [] { return 0.5; }, [] { return 4; }};
}

template <typename Operation> void run(benchmark::State& state, Input input, Operation operation) {
    const std::string text = make_input(input);
    for (auto _ : state) {
        benchmark::DoNotOptimize(operation(text));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(text.size()));
}

void removal(benchmark::State& state, Input input) {
    run(state, input,
        [](const std::string& text) { return remove_settings_from_config(text, false); });
}

void lotto_refresh(benchmark::State& state, Input input) {
    run(state, input,
        [](const std::string& text) { return update_lotto_timestamp(text, timestamp, false); });
}

void state_detection(benchmark::State& state, Input input) {
    run(state, input, [](const std::string& text) { return detect_state(text); });
}

// The whole decision of a plain run over the text, as apply_settings makes it.
void whole_apply(benchmark::State& state, Input input) {
    const ApplyHooks hooks = fixed_hooks();
    run(state, input, [&](const std::string& text) {
        return plan_settings_change(text, Switches{}, hooks).new_text;
    });
}

// The planner's whole plan of a lottery run without force: bootclock's
// decision once for the real draw and once per outcome, the comparisons
// against each, and the state.
void planner(benchmark::State& state, Input input) {
    const ApplyHooks hooks = fixed_hooks();
    Switches lotto;
    lotto.lotto = true;
    run(state, input, [&](const std::string& text) {
        return plan_config(text, lotto, std::nullopt, hooks).changes;
    });
}

// Where the settings block would stand: the filter of the last section header.
void section_filter(benchmark::State& state, Input input) {
    run(state, input, [](const std::string& text) { return find_last_section_filter(text); });
}

#define BOOTCLOCK_TEXT_BENCH(operation)                                                            \
    BENCHMARK_CAPTURE(operation, typical_2k, Input::typical);                                      \
    BENCHMARK_CAPTURE(operation, repeated_1m, Input::repeated_1m);                                 \
    BENCHMARK_CAPTURE(operation, repeated_32m, Input::repeated_32m)                                \
        ->Unit(benchmark::kMillisecond);                                                           \
    BENCHMARK_CAPTURE(operation, markers_32m, Input::markers_32m)->Unit(benchmark::kMillisecond);  \
    BENCHMARK_CAPTURE(operation, line_feeds_32m, Input::line_feeds_32m)                            \
        ->Unit(benchmark::kMillisecond)

BOOTCLOCK_TEXT_BENCH(removal);
BOOTCLOCK_TEXT_BENCH(lotto_refresh);
BOOTCLOCK_TEXT_BENCH(state_detection);
BOOTCLOCK_TEXT_BENCH(whole_apply);
BOOTCLOCK_TEXT_BENCH(section_filter);
BOOTCLOCK_TEXT_BENCH(planner);
BENCHMARK_CAPTURE(section_filter, brackets_32m, Input::brackets_32m)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(whole_apply, brackets_32m, Input::brackets_32m)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace bootclock

// Keep freed memory in the heap so that every iteration reuses the pages of
// the one before: on virtual machines a first touch of fresh pages costs more
// than the text work itself, and it would hide the operations' own cost. The
// one-off first-touch cost is measured separately (docs/performance.md).
int main(int argc, char** argv) {
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
