// The program entry and the preconditions of Run: everything before the
// database is opened, which touches no fixed path but the (test) log.
#include "rootcheck/fs_validator.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/unit/rootcheck_fixture.h"

namespace vorn::upgrader {
namespace {

using Messages = std::vector<std::string>;

// Main logs this before it looks at its arguments, so it appears even when there are none.
const char kStarted[] = "IMX6 FSValidator: V0.1.3: FS Validator started";
// Comes from the validator rather than from Main: the RunPreconditions cases see it without
// kStarted.
const char kUpgraderStarted[] = "FSUpg: V0.1.3: FS Upgrader started";

TEST(Main, WithoutArgumentNamesTheProgramAndExitsOne) {
    test::ClearUpgradeLog();
    char program[] = "./rootcheck-as-invoked";
    // The array ends with a null pointer, as argv does for a real main, and argc does not count
    // it.
    char* argv[] = {program, nullptr};
    EXPECT_EQ(Main(1, argv), 1);
    EXPECT_EQ(test::UpgradeLogMessages(),
              (Messages{kStarted, "./rootcheck-as-invoked: No filesystem db specified"}));
}

// An empty argument still counts as given, so Main goes on and the validator refuses the path. The
// message therefore starts with FSValidator instead of the program name, and the third argument
// changes nothing.
TEST(Main, EmptyArgumentRunsAndReportsIncomplete) {
    test::ClearUpgradeLog();
    char program[] = "rootcheck";
    char empty[] = "";
    char extra[] = "ignored";
    char* argv[] = {program, empty, extra, nullptr};
    EXPECT_EQ(Main(3, argv), 1);
    EXPECT_EQ(test::UpgradeLogMessages(),
              (Messages{kStarted, kUpgraderStarted, "FSValidator: No filesystem db specified",
                        "IMX6 FSValidator incomplete"}));
}

struct Precondition {
    const char* name;
    bool emptyPath;
    bool init;
    unsigned int zeroField;  // index into the seven sizes set to 0, or 7 for none
    bool mark;
    const char* message;
};

class RunPreconditions : public ::testing::TestWithParam<Precondition> {};

TEST_P(RunPreconditions, EndTheRunWithTheirMessage) {
    const Precondition& c = GetParam();
    test::TempTree tree;
    test::ClearUpgradeLog();
    // A directory where the database should be: never a usable database.
    FlashLayout flash;
    if (c.init) {
        flash = DeviceFlashLayout();
        // Cleared so that only MarkAsV19XX decides whether the origin is known.
        flash.originV19XX = false;
        // The order here gives zeroField its meaning: 0 is the kernel size, 2 the bootloader size,
        // 6 the configuration size. A value of 7 changes none.
        unsigned int* sizes[7] = {&flash.kernelPartitionSize,        &flash.dtbPartitionSize,
                                  &flash.bootloaderPartitionSize,    &flash.bootloaderOffset,
                                  &flash.bootloaderEnvPartitionSize, &flash.bootloaderEnvOffset,
                                  &flash.configPartitionSize};
        if (c.zeroField < 7) *sizes[c.zeroField] = 0;
    }
    FSValidator validator(c.emptyPath ? "" : tree.Root(), true, flash);
    if (c.mark) validator.MarkAsV19XX();
    EXPECT_FALSE(validator.Run());
    // The whole log is compared, so the run must stop at the first failed precondition without a
    // second message.
    EXPECT_EQ(test::UpgradeLogMessages(), (Messages{kUpgraderStarted, c.message}));
}

// Rows with a path all name a directory, so they would fail at the database at the latest. An
// earlier message thus proves the order of checks: NoOrigin shows that the origin is examined
// before the database.
INSTANTIATE_TEST_SUITE_P(
    Cases, RunPreconditions,
    ::testing::Values(
        Precondition{"EmptyPath", true, true, 7, true, "FSValidator: No filesystem db specified"},
        Precondition{"NoInit", false, false, 7, true,
                     "FSValidator: Filesystem details not yet initialised"},
        Precondition{"KernelSizeZero", false, true, 0, true,
                     "FSValidator: Filesystem details not yet initialised"},
        Precondition{"BootloaderSizeZero", false, true, 2, true,
                     "FSValidator: Filesystem details not yet initialised"},
        Precondition{"ConfigSizeZero", false, true, 6, true,
                     "FSValidator: Filesystem details not yet initialised"},
        // The other four sizes are not tested.
        Precondition{"DtbSizeZero", false, true, 1, true, "Unable to find database"},
        Precondition{"EnvSizeZero", false, true, 4, true, "Unable to find database"},
        Precondition{"NoOrigin", false, true, 7, false, "Unable to determine origin version"},
        Precondition{"DatabaseIsADirectory", false, true, 7, true, "Unable to find database"}),
    [](const ::testing::TestParamInfo<Precondition>& test) {
        // The names become part of the test names, so they may hold only letters, digits and
        // underscores.
        return std::string(test.param.name);
    });

}  // namespace
}  // namespace vorn::upgrader
