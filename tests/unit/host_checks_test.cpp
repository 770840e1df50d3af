/*
 * Pins down the checks on a host and a command line that can be tried without the real machine:
 * how mount output is read, what counts as a supported board, which directory is the boot
 * partition and how arguments parse. Text-level functions get literal strings, while the functions
 * that read files take their paths as arguments, so a temporary directory stands in for the
 * system's files. The two file-based tests build up state in one directory step by step, so the
 * order of their writes and expectations matters.
 */
#include "host/host_checks.h"
#include "run/run_sequence.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace bootclock {
namespace {

using testing::TempDir;
using testing::write_bytes;

TEST(MountListing, AccessOfTheBootDirectory) {
    struct Case {
        const char* name;
        std::string listing;
        std::string boot_path;
        MountAccess expected;
    };
    const std::string proc = "proc on /proc type proc (rw,nosuid,nodev,noexec,relatime)\n";
    // The comma is part of what is searched for. In "rw,relatime,errors=remount-ro)" the trailing
    // "ro" is followed by a parenthesis, so "rw," decides and the result is read_write. Move that
    // option forward, as in "rw,errors=remount-ro,relatime", and "ro," now occurs, giving
    // read_only. A path that is found without either option text gives unknown, which is kept
    // apart from not_listed.
    const Case cases[] = {
        {"read-only vfat",
         proc + "/dev/mmcblk0p1 on /boot/firmware type vfat (ro,relatime,fmask=0022)\n",
         "/boot/firmware", MountAccess::read_only},
        {"read-write vfat",
         proc + "/dev/mmcblk0p1 on /boot/firmware type vfat (rw,relatime,errors=remount-ro)\n",
         "/boot/firmware", MountAccess::read_write},
        {"not in the listing", proc, "/boot/firmware", MountAccess::not_listed},
        // "/boot" is found inside "/boot/firmware", but never followed by " type".
        {"not a mount point of its own",
         proc + "bootfs on /boot/firmware type tmpfs (rw,relatime)\n", "/boot",
         MountAccess::unknown},
        {"ro, at the end of a longer option wins over rw,",
         "x on /boot type vfat (rw,errors=remount-ro,relatime)\n", "/boot", MountAccess::read_only},
        {"access option last, before the parenthesis", "x on /boot type vfat (relatime,rw)\n",
         "/boot", MountAccess::unknown},
        {"options of just (ro)", "x on /boot/firmware type vfat (ro)\n", "/boot/firmware",
         MountAccess::unknown},
        {"options end at the line feed",
         "x on /boot type vfat (relatime)\ny on /data type ext4 (rw,relatime)\n", "/boot",
         MountAccess::unknown},
        {"options end at the next search text", "x on /boot type a (relatime)/boot type b (rw,x)\n",
         "/boot", MountAccess::unknown},
        {"first occurrence counts", "x on /boot type a (ro,x)\ny on /boot type b (rw,x)\n", "/boot",
         MountAccess::read_only},
        {"output without a final line feed", "x on /boot/efi type vfat (rw,relatime)", "/boot/efi",
         MountAccess::read_write},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mount_access_in_listing(c.listing, c.boot_path), c.expected) << c.name;
    }
}

TEST(BoardCheck, ModelFileDecidesAloneWhenPresent) {
    const std::optional<std::string> none;
    const std::string bcm = "Hardware\t: BCM2835\n";
    // The explicit length keeps the NUL bytes after the model text; building the string from the
    // bare literal would stop at the first one, and the case would no longer cover them.
    EXPECT_TRUE(is_raspberry_pi_text(std::string("Raspberry Pi 4 Model B Rev 1.4\0", 32), none));
    // The cpuinfo text would be accepted alone, so a false result shows that a model text which
    // does not match is final.
    EXPECT_FALSE(is_raspberry_pi_text(std::string("Generic x86 board"), bcm));
    EXPECT_FALSE(is_raspberry_pi_text(std::string("raspberry pi"), none)); // case-sensitive
    EXPECT_TRUE(is_raspberry_pi_text(none, bcm));
    EXPECT_TRUE(is_raspberry_pi_text(none, std::string("Hardware : BCM2711\n")));
    EXPECT_FALSE(is_raspberry_pi_text(none, std::string("Hardware : BCM2712\n")));
    EXPECT_FALSE(is_raspberry_pi_text(none, none));
}

TEST(BoardCheck, ReadsTheFilesAndFallsBackToCpuinfoOnlyWhenModelIsMissing) {
    TempDir dir;
    const std::string model = dir.path() + "/model";
    const std::string cpuinfo = dir.path() + "/cpuinfo";
    EXPECT_FALSE(is_raspberry_pi(model, cpuinfo));
    write_bytes(cpuinfo, "Hardware\t: BCM2837\n");
    EXPECT_TRUE(is_raspberry_pi(model, cpuinfo));
    write_bytes(model, std::string("Raspberry Pi 3 Model B Rev 1.2\0", 31));
    EXPECT_TRUE(is_raspberry_pi(model, cpuinfo));
    // The cpuinfo file still names BCM2837 here, so falling back to it would wrongly give true.
    write_bytes(model, "Some other board");
    EXPECT_FALSE(is_raspberry_pi(model, cpuinfo));
    // The byte 0xff cannot occur in valid UTF-8. The matching start of the text does not rescue
    // it: the call throws instead of answering true or false.
    write_bytes(model, "Raspberry Pi \xff");
    EXPECT_THROW(is_raspberry_pi(model, cpuinfo), std::runtime_error);
}

TEST(BootDirectory, FirstCandidateHoldingConfigTxtWins) {
    TempDir dir;
    const std::vector<std::string> candidates = {dir.path() + "/firmware", dir.path(),
                                                 dir.path() + "/efi"};
    EXPECT_EQ(find_boot_partition(candidates), std::nullopt);
    // The first candidate does not exist yet, so the search has to pass over it and settle on the
    // second.
    write_bytes(dir.path() + "/config.txt", "");
    EXPECT_EQ(find_boot_partition(candidates), dir.path());
    // create_directory makes a single level, so the parent has to come first. The second candidate
    // still holds its config.txt, which makes the last expectation a test of order.
    std::filesystem::create_directory(dir.path() + "/firmware");
    std::filesystem::create_directory(dir.path() + "/firmware/config.txt"); // of any kind
    EXPECT_EQ(find_boot_partition(candidates), dir.path() + "/firmware");
}

TEST(CommandLine, SwitchesHelpAndUnknownArguments) {
    struct Case {
        std::vector<std::string_view> args;
        bool runs;
        int exit_status;
        Switches expected;
    };
    Switches all;
    all.undo = all.extreme = all.lotto = all.force = all.singlecore = all.debug = true;
    Switches extreme;
    extreme.extreme = true;
    // Arguments are taken from left to right, and the first help switch or unknown argument
    // settles the outcome. "--extreme --help --bogus" therefore exits with 0 and "--bogus --help"
    // with 1. Repeating a switch changes nothing.
    const Case cases[] = {
        {{}, true, 0, {}},
        {{"--undo", "--extreme", "--lotto", "--force", "--singlecore", "--debug"}, true, 0, all},
        {{"--extreme", "--extreme"}, true, 0, extreme},
        {{"--help"}, false, 0, {}},
        {{"-h"}, false, 0, {}},
        {{"--extreme", "--help", "--bogus"}, false, 0, {}},
        {{"--debug", "--help"}, false, 0, {}},
        {{"--bogus", "--help"}, false, 1, {}},
        {{"--Extreme"}, false, 1, {}},
        {{"--extreme=1"}, false, 1, {}},
        {{"-hd"}, false, 1, {}},
        {{""}, false, 1, {}},
        {{"extreme"}, false, 1, {}},
    };
    for (const auto& c : cases) {
        const ParsedArgs parsed = parse_args(c.args);
        // This has to be an ASSERT: the branch below dereferences the switches, which is only
        // valid when they are present.
        ASSERT_EQ(parsed.switches.has_value(), c.runs) << ::testing::PrintToString(c.args);
        if (c.runs) {
            // The switches are compared as formatted text, so a new switch is covered here only
            // once format_switches writes it out.
            EXPECT_EQ(format_switches(*parsed.switches), format_switches(c.expected));
        } else {
            EXPECT_EQ(exit_status(parsed.outcome), c.exit_status)
                << ::testing::PrintToString(c.args);
        }
    }
}

} // namespace
} // namespace bootclock
