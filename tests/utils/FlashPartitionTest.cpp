// Flash partition access through the MTD tools' stand-ins: command lines,
// reports, the success rule, temporary files, partition bytes, hostile
// names; and the MTD entry checks against sysfs attributes.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "support/SimRouter.h"
#include "upgrader/utils/FlashPartition.h"

using simtest::Journal;
using simtest::PathExists;
using simtest::ReadFile;
using simtest::UpgradeLogMessages;
using simtest::WriteFile;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;

namespace {

namespace utils = vexo::upgrader::utils;

// Binary partition contents: every byte value, line feeds and NULs included.
std::string Bytes(size_t size, unsigned seed = 7) {
    // 131 is odd, so any 256 consecutive positions hold each byte value once, and the pattern then
    // repeats. With seed 7 it starts 7, 138, 13, the last from 2 * 131 + 7 = 269, cut to 8 bits.
    // Seeds below 256 that differ give contents that differ at every position, so an image is told
    // apart from the partition under it.
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * 131 + seed) & 0xFF);
    }
    return bytes;
}

// Sets the bytes behind a simulated flash device. The name is the device path without "/dev/":
// "mtd2" backs /dev/mtd2.
void Partition(const std::string& name, const std::string& bytes) {
    WriteFile("/sim/partitions/" + name, bytes);
}

std::string PartitionBytes(const std::string& name) { return ReadFile("/sim/partitions/" + name); }

// One command of each operation, with what it must run and report.
struct CommandCase {
    const char* name;
    // Names the program under /usr/sbin that the failure tests give an exit status, remove or
    // replace.
    const char* tool;
    // Held as a callable so that each test can rig the tool before the operation runs.
    std::function<bool()> run;
    std::string command;       // exactly as composed, double blanks included
    std::string journal;       // as the tool received it, one blank per argument
    const char* announcement;  // nullptr: none
    bool bareCommandInLog;     // the log holds the command, not "Ran ..."
    bool updatedLine;          // "Updated filePath" after the run
};

// The arguments show what reaches the tool. 4294967295 must be printed as an unsigned number, and
// the length 999 given to WriteFileToNANDPart appears nowhere in its command, because nandwrite
// takes the whole file.
const CommandCase kCommandCases[] = {
    {"ReadFromNORPart", "mtd_debug",
     [] { return utils::ReadFromNORPart("/dev/mtd2", 0, "/tmp/tmpNORFile", 65536); },
     "mtd_debug read /dev/mtd2 0 65536 /tmp/tmpNORFile",
     "mtd_debug read /dev/mtd2 0 65536 /tmp/tmpNORFile", "Reading from NOR", false, false},
    {"WriteFileToNORPart", "mtd_debug",
     [] { return utils::WriteFileToNORPart("/dev/mtd2", 4096, "/tmp/boot.img", 300); },
     "mtd_debug write /dev/mtd2 4096 300 /tmp/boot.img",
     "mtd_debug write /dev/mtd2 4096 300 /tmp/boot.img", "Writing to NOR", false, false},
    {"EraseNORPart", "mtd_debug",
     [] { return utils::EraseNORPart("/dev/mtd2", 131072, 4294967295u); },
     "mtd_debug erase /dev/mtd2 131072 4294967295", "mtd_debug erase /dev/mtd2 131072 4294967295",
     nullptr, false, false},
    {"ReadFromNANDPart", "nanddump",
     [] { return utils::ReadFromNANDPart("/dev/mtd4", 131072, "/tmp/nand.bin", 2048); },
     "nanddump -f /tmp/nand.bin --omitoob  -l 2048 -s 131072 /dev/mtd4",
     "nanddump -f /tmp/nand.bin --omitoob -l 2048 -s 131072 /dev/mtd4", "Reading from NAND", false,
     false},
    {"WriteFileToNANDPart", "nandwrite",
     [] { return utils::WriteFileToNANDPart("/dev/mtd4", 262144, "/tmp/rootfs.img", 999); },
     "nandwrite -p -m  -s 262144 /dev/mtd4 /tmp/rootfs.img",
     "nandwrite -p -m -s 262144 /dev/mtd4 /tmp/rootfs.img", "Writing to NAND", false, true},
    {"EraseNANDPart", "flash_erase", [] { return utils::EraseNANDPart("/dev/mtd4", 0, 8); },
     "flash_erase /dev/mtd4 0 8", "flash_erase /dev/mtd4 0 8", nullptr, true, false},
};

// The upgrade log and syslog are kept apart because they differ in wording as well as in the level
// that starts each syslog line.
struct Reports {
    std::vector<std::string> log;
    std::vector<std::string> syslog;
};

// Builds the lines both logs must hold, in order: announcement, command, "Updated filePath". The
// status is the raw wait status, with the exit code in the second byte, so exit code 1 is written
// as 256.
Reports ExpectedReports(const CommandCase& c, int status) {
    const std::string ran = "Ran " + c.command + " retval " + std::to_string(status);
    Reports r;
    if (c.announcement != nullptr) {
        r.log.push_back(c.announcement);
        r.syslog.push_back(std::string("info ") + c.announcement);
    }
    // A NAND erase leaves only its command in the upgrade log; its status can be seen in syslog
    // alone.
    r.log.push_back(c.bareCommandInLog ? c.command : ran);
    r.syslog.push_back("debug " + ran);
    // Expected whatever the status is, so after a NAND write this line does not show that the
    // write succeeded.
    if (c.updatedLine) {
        r.log.push_back("Updated filePath");
        r.syslog.push_back("info Updated filePath");
    }
    return r;
}

class FlashCommandTest : public testing::TestWithParam<CommandCase> {};

TEST_P(FlashCommandTest, RunsTheCommandAndReportsIt) {
    EXPECT_TRUE(GetParam().run());
    // The journal comes from the tool's side, so it checks how the shell split the command, while
    // the logs check the text that was composed.
    EXPECT_THAT(Journal(), ElementsAre(GetParam().journal));
    const Reports expected = ExpectedReports(GetParam(), 0);
    EXPECT_THAT(UpgradeLogMessages(), ElementsAreArray(expected.log));
    EXPECT_THAT(simtest::Syslog(), ElementsAreArray(expected.syslog));
}

TEST_P(FlashCommandTest, ToolExitingWithOneGivesStatus256AndFalse) {
    // The tool is still found and started; only its exit status changes. This differs from the
    // missing tool below, where the shell itself fails.
    simtest::SetToolStatus(GetParam().tool, 1);
    EXPECT_FALSE(GetParam().run());
    const Reports expected = ExpectedReports(GetParam(), 256);
    EXPECT_THAT(UpgradeLogMessages(), ElementsAreArray(expected.log));
    EXPECT_THAT(simtest::Syslog(), ElementsAreArray(expected.syslog));
}

TEST_P(FlashCommandTest, MissingToolFails) {
    // With the tool gone the shell exits with 127, and 127 * 256 gives the 32512 expected below.
    ASSERT_EQ(unlink((std::string("/usr/sbin/") + GetParam().tool).c_str()), 0);
    EXPECT_FALSE(GetParam().run());
    // The shell's "not found" exit code, 127.
    EXPECT_THAT(simtest::Syslog(),
                testing::Contains("debug Ran " + GetParam().command + " retval 32512"));
}

TEST_P(FlashCommandTest, ToolEndedBySignalCountsAsSuccess) {
    // The shell that runs the command line is killed: the status then holds
    // the signal and zero exit-code bits.
    WriteFile(std::string("/usr/sbin/") + GetParam().tool, "#!/bin/sh\nkill -KILL $PPID\n", 0755);
    EXPECT_TRUE(GetParam().run());
    EXPECT_THAT(simtest::Syslog(),
                testing::Contains("debug Ran " + GetParam().command + " retval 9"));
}

INSTANTIATE_TEST_SUITE_P(FlashPartition, FlashCommandTest, testing::ValuesIn(kCommandCases),
                         simtest::CaseName());

TEST(FlashPartition, NorReadAndWriteUseTheOffsetAndLength) {
    const std::string original = Bytes(65536);
    Partition("mtd2", original);
    // The output file must hold bytes 1000 to 1499 and nothing else.
    ASSERT_TRUE(utils::ReadFromNORPart("/dev/mtd2", 1000, "/tmp/range", 500));
    EXPECT_EQ(ReadFile("/tmp/range"), original.substr(1000, 500));

    const std::string image = Bytes(300, 99);
    WriteFile("/tmp/boot.img", image);
    // The file has 300 bytes but the length is 100, so only its first 100 are written. The
    // partition changes from 4096 to 4195 and keeps its old bytes from 4196 on.
    ASSERT_TRUE(utils::WriteFileToNORPart("/dev/mtd2", 4096, "/tmp/boot.img", 100));
    EXPECT_EQ(PartitionBytes("mtd2"),
              original.substr(0, 4096) + image.substr(0, 100) + original.substr(4196));
}

TEST(FlashPartition, NandWriteTakesTheWholeFileAndReadGivesWholePages) {
    const std::string original = Bytes(16384);
    Partition("mtd4", original);
    const std::string image = Bytes(3000, 42);
    WriteFile("/tmp/rootfs.img", image);
    // The length 10 has no effect: all 3000 bytes of the file go in, from 2048 up to 5047, and the
    // old content continues at 5048.
    ASSERT_TRUE(utils::WriteFileToNANDPart("/dev/mtd4", 2048, "/tmp/rootfs.img", 10));
    const std::string written = original.substr(0, 2048) + image + original.substr(5048);
    EXPECT_EQ(PartitionBytes("mtd4"), written);

    // Dumps come in pages of 2048 bytes, so asking for 3000 gives 4096. Callers that need an exact
    // length have to cut the result, as the NAND validation does.
    ASSERT_TRUE(utils::ReadFromNANDPart("/dev/mtd4", 2048, "/tmp/nand.bin", 3000));
    EXPECT_EQ(ReadFile("/tmp/nand.bin"), written.substr(2048, 4096)) << "two whole pages";
}

TEST(FlashPartition, WriteBufferToNORPartLeavesNoFileBehind) {
    Partition("mtd2", Bytes(8192));
    const std::string data = Bytes(1500, 3);
    EXPECT_TRUE(utils::WriteBufferToNORPart("/dev/mtd2", 0, data.data(), 1500));
    EXPECT_EQ(PartitionBytes("mtd2").substr(0, 1500), data);
    // The NOR temporary file goes after success and after failure alike; the NAND one below stays
    // after success.
    EXPECT_FALSE(PathExists("/tmp/norBuffer"));
    EXPECT_THAT(Journal(), ElementsAre("mtd_debug write /dev/mtd2 0 1500 /tmp/norBuffer"));

    simtest::SetToolStatus("mtd_debug", 1);
    EXPECT_FALSE(utils::WriteBufferToNORPart("/dev/mtd2", 0, data.data(), 1500));
    EXPECT_FALSE(PathExists("/tmp/norBuffer"));
}

TEST(FlashPartition, WriteBufferToNANDPartKeepsItsFileOnlyAfterSuccess) {
    Partition("mtd4", Bytes(8192));
    const std::string data = Bytes(2500, 5);
    EXPECT_TRUE(utils::WriteBufferToNANDPart("/dev/mtd4", 2048, data.data(), 2500));
    EXPECT_EQ(ReadFile("/tmp/nandBuffer"), data);
    EXPECT_EQ(PartitionBytes("mtd4").substr(2048, 2500), data);

    // The first call left its file in place, so the failing call has to take over an existing name
    // and then remove it.
    simtest::SetToolStatus("nandwrite", 1);
    EXPECT_FALSE(utils::WriteBufferToNANDPart("/dev/mtd4", 2048, data.data(), 2500));
    EXPECT_FALSE(PathExists("/tmp/nandBuffer"));
    // Two writes, two lines: the failed one logs it as well.
    EXPECT_THAT(UpgradeLogMessages(), testing::Contains("Updated filePath").Times(2));
}

struct BufferCase {
    const char* name;
    const char* path;
    // Takes only the data; device and offset are fixed in the table, so one test body serves both
    // kinds of flash.
    std::function<bool(const std::string&)> write;
};

// Both rows write to /dev/mtd2, the NAND one too, so that the link test needs to lay out a single
// partition.
const BufferCase kBufferCases[] = {
    {"Nor", "/tmp/norBuffer",
     [](const std::string& data) {
         return utils::WriteBufferToNORPart("/dev/mtd2", 0, data.data(),
                                            static_cast<uint32_t>(data.size()));
     }},
    {"Nand", "/tmp/nandBuffer",
     [](const std::string& data) {
         return utils::WriteBufferToNANDPart("/dev/mtd2", 0, data.data(),
                                             static_cast<uint32_t>(data.size()));
     }},
};

class BufferFileTest : public testing::TestWithParam<BufferCase> {};

// A directory of root's that root in the simulated router cannot empty
// stands at the name: it cannot be taken.
TEST_P(BufferFileTest, UnwritableTempFileIsReportedAndNoToolRuns) {
    // Writing a file beneath the temporary path makes that path a non-empty directory.
    WriteFile(std::string(GetParam().path) + "/planted", "planted\n");
    // Without write permission on the directory its entry cannot be removed, so the directory
    // cannot be cleared away either.
    ASSERT_EQ(chmod(GetParam().path, 0555), 0);
    EXPECT_FALSE(GetParam().write("data"));
    // The failure has to come before any command is run, otherwise the tool would read a file this
    // call did not write.
    EXPECT_THAT(Journal(), IsEmpty());
    const std::string message = std::string("Unable to write temp file : ") + GetParam().path;
    EXPECT_THAT(UpgradeLogMessages(), ElementsAre(message));
    // The write's own line first: the file could not be opened.
    EXPECT_THAT(simtest::Syslog(),
                ElementsAre(std::string("err Unable to open temp file : ") + GetParam().path,
                            "err " + message));
}

TEST_P(BufferFileTest, LinkPlantedAtTheTempPathIsNotFollowed) {
    WriteFile("/etc/shadow", "root:x:\n", 0600);
    ASSERT_EQ(symlink("/etc/shadow", GetParam().path), 0);
    Partition("mtd2", Bytes(64));
    // The planted link is no failure: the name is replaced by a fresh file and the write goes
    // through. The checks below show that the link's target kept its text and that the flash got
    // the data.
    EXPECT_TRUE(GetParam().write("flash bytes"));
    EXPECT_EQ(ReadFile("/etc/shadow"), "root:x:\n");
    EXPECT_EQ(PartitionBytes("mtd2").substr(0, 11), "flash bytes");
}

INSTANTIATE_TEST_SUITE_P(FlashPartition, BufferFileTest, testing::ValuesIn(kBufferCases),
                         simtest::CaseName());

// Names that the shell would split or read as syntax if they were pasted
// into the command line as they are. Each must reach the tool as one word.
struct HostileCase {
    const char* name;
    std::string word;  // a device /dev/<word>, a file /tmp/<word>
};

// Words that carry a command would create a file named pwned if the shell ran them. The single
// quote breaks quoting that merely wraps a word in quotes, and the glob, variable and tilde would
// be replaced by other text. None contains a slash, since each also serves as a file name.
const HostileCase kHostileCases[] = {
    {"Blank", "mtd 2"},
    {"Semicolon", "mtd2;touch pwned"},
    {"CommandSubstitution", "$(touch pwned)"},
    {"Backticks", "`touch pwned`"},
    {"SingleQuote", "it's"},
    {"Pipe", "mtd2|touch pwned"},
    {"Redirection", "mtd2>pwned"},
    {"Background", "mtd2&touch pwned"},
    {"LineFeed", "mtd2\ntouch pwned"},
    {"Glob", "*"},
    {"Variable", "$HOME"},
    {"Tilde", "~"},
};

class HostileNameTest : public testing::TestWithParam<HostileCase> {};

TEST_P(HostileNameTest, ReachesTheToolAsOneWord) {
    const std::string device = "/dev/" + GetParam().word;
    const std::string file = "/tmp/" + GetParam().word;
    const std::string original = Bytes(4096);
    Partition(GetParam().word, original);

    // The word stands in both the device and the file position, so each command is checked for
    // both.
    ASSERT_TRUE(utils::ReadFromNORPart(device, 16, file, 32));
    EXPECT_EQ(ReadFile(file), original.substr(16, 32));
    // Nine bytes, matching the length passed to the write that follows.
    WriteFile(file, "new bytes");
    ASSERT_TRUE(utils::WriteFileToNORPart(device, 0, file, 9));
    EXPECT_EQ(PartitionBytes(GetParam().word).substr(0, 9), "new bytes");
    ASSERT_TRUE(utils::EraseNORPart(device, 0, 4096));
    // 100 bytes are asked for and one whole page of 2048 arrives, which is why the next line
    // compares 2048.
    ASSERT_TRUE(utils::ReadFromNANDPart(device, 0, file, 100));
    EXPECT_EQ(ReadFile(file), PartitionBytes(GetParam().word).substr(0, 2048));
    // The file now holds that page, so it fills the partition exactly from 2048 to 4096; the
    // length 0 is ignored.
    ASSERT_TRUE(utils::WriteFileToNANDPart(device, 2048, file, 0));
    ASSERT_TRUE(utils::EraseNANDPart(device, 0, 1));

    // Compared as one text rather than line by line, because the word with a line feed spreads a
    // single command over two lines of the journal.
    EXPECT_EQ(ReadFile("/sim/journal"), "mtd_debug read " + device + " 16 32 " + file + "\n" +
                                            "mtd_debug write " + device + " 0 9 " + file + "\n" +
                                            "mtd_debug erase " + device + " 0 4096\n" +
                                            "nanddump -f " + file + " --omitoob -l 100 -s 0 " +
                                            device + "\n" + "nandwrite -p -m -s 2048 " + device +
                                            " " + file + "\n" + "flash_erase " + device + " 0 1\n");
    // A relative "touch pwned" creates its file in the working directory, so both the root and
    // /tmp are looked at.
    EXPECT_FALSE(PathExists("/pwned"));
    EXPECT_FALSE(PathExists("/tmp/pwned"));
}

INSTANTIATE_TEST_SUITE_P(FlashPartition, HostileNameTest, testing::ValuesIn(kHostileCases),
                         simtest::CaseName());

TEST(FlashPartition, EmptyNameStaysAnArgument) {
    ASSERT_TRUE(utils::EraseNORPart("", 0, 4096));
    // Two blanks stand together because the empty argument lies between them. Without quoting, the
    // shell would drop it and 0 would move into the device's place; the log below shows the ''
    // that prevents this.
    EXPECT_THAT(Journal(), ElementsAre("mtd_debug erase  0 4096"));
    EXPECT_THAT(UpgradeLogMessages(), ElementsAre("Ran mtd_debug erase '' 0 4096 retval 0"));
}

struct AttributeCase {
    const char* name;
    std::string content;
    bool present;  // false: no attribute file
    bool result;
    // On failure this is the caller's old text, since the output must then stay as it was.
    std::string value;
    std::vector<std::string> log;
};

constexpr const char* kAttribute = "/sys/class/mtd/mtd3/name";

// The value ends at the first line feed, the first NUL or after 128 bytes, whichever comes first;
// other trailing blanks stay. The NUL row gives its length, 12, because a string built from the
// bare literal would end at the NUL. An empty attribute is a failed read, not an empty value.
const AttributeCase kAttributeCases[] = {
    {"LineFeedCut", "kernel\n", true, true, "kernel", {}},
    {"NoLineFeed", "kernel", true, true, "kernel", {}},
    {"TrailingBlanksKept", "kernel  \n", true, true, "kernel  ", {}},
    {"OnlyTheFirstLine", "rootfs\nsecond\n", true, true, "rootfs", {}},
    {"CutAtNul", std::string("boot\0loader\n", 12), true, true, "boot", {}},
    {"Over128BytesCut", std::string(200, 'n'), true, true, std::string(128, 'n'), {}},
    {"LineFeedAfter128Bytes", std::string(128, 'n') + "\n", true, true, std::string(128, 'n'), {}},
    {"Empty", "", true, false, "untouched", {"Unsuccessful read from /sys/class/mtd/mtd3/name"}},
    {"Missing",
     "",
     false,
     false,
     "untouched",
     {"Unable to open device path: /sys/class/mtd/mtd3/name"}},
};

class SysFSAttributeTest : public testing::TestWithParam<AttributeCase> {};

TEST_P(SysFSAttributeTest, ReadsOneLineOfAtMost128Bytes) {
    if (GetParam().present) {
        WriteFile(kAttribute, GetParam().content);
    }
    // A start value that no attribute holds shows whether the function wrote to its output.
    std::string value = "untouched";
    EXPECT_EQ(utils::ReadStringFromSysFSHandle(kAttribute, value), GetParam().result);
    EXPECT_EQ(value, GetParam().value);
    EXPECT_THAT(UpgradeLogMessages(), ElementsAreArray(GetParam().log));
    // Each line of the upgrade log must also reach syslog at level err, and a successful read must
    // leave both empty.
    std::vector<std::string> errors;
    for (const std::string& line : GetParam().log) {
        errors.push_back("err " + line);
    }
    EXPECT_THAT(simtest::Syslog(), ElementsAreArray(errors));
}

INSTANTIATE_TEST_SUITE_P(FlashPartition, SysFSAttributeTest, testing::ValuesIn(kAttributeCases),
                         simtest::CaseName());

TEST(FlashPartition, UnreadableAttributeCannotBeOpened) {
    WriteFile(kAttribute, "kernel\n", 0);  // root here cannot bypass modes
    std::string value;
    // An attribute that exists but cannot be opened gives the same message as a missing one.
    EXPECT_FALSE(utils::ReadStringFromSysFSHandle(kAttribute, value));
    EXPECT_THAT(UpgradeLogMessages(),
                ElementsAre("Unable to open device path: /sys/class/mtd/mtd3/name"));
}

// An MTD entry as the kernel shows it; an attribute without a value is absent.
using Attribute = std::optional<std::string>;
// An attribute holding nullopt gets no file, while one holding "" gets an empty file. The two fail
// differently: the first cannot be opened, the second cannot be read.
struct MtdCase {
    const char* name;
    Attribute nameAttribute;
    Attribute sizeAttribute;
    Attribute typeAttribute;
    std::string expectedName;
    uint32_t expectedSize;
    // True demands equality; false accepts any size from expectedSize upwards.
    bool exactSize;
    bool result;
    std::vector<std::string> log;
};

// The attribute's name follows the entry's name with nothing between them, so mtd3 and name give
// "mtd3name".
const std::vector<std::string> kNameFailed = {"failed to validate mtd mtd3name"};
const std::vector<std::string> kSizeFailed = {"failed to validate mtd mtd3size"};
const std::vector<std::string> kTypeFailed = {"failed to validate mtd mtd3type"};
const std::string kLongLabel(200, 'k');

// Name, size and type are checked in that order and the first failure ends the check, so rows with
// several absent attributes expect a report about the first alone. The size is read as a leading
// number: "  4194304 bytes" counts as 4194304 and "unknown" as 0. 4294967296 is 2^32, which would
// become 0 if it were cut to 32 bits, so it must not equal an expected 0 but must satisfy "at
// least 4294967295".
const MtdCase kMtdCases[] = {
    {"AllMatch", "kernel\n", "4194304\n", "nand\n", "kernel", 4194304, true, true, {}},
    {"AtLeastWithMore", "kernel\n", "8388608\n", "nand\n", "kernel", 4194304, false, true, {}},
    {"AtLeastWithEqual", "kernel\n", "4194304\n", "nand\n", "kernel", 4194304, false, true, {}},
    {"AtLeastWithLess", "kernel\n", "1048576\n", "nand\n", "kernel", 4194304, false, false,
     kSizeFailed},
    {"ExactWithMore", "kernel\n", "8388608\n", "nand\n", "kernel", 4194304, true, false,
     kSizeFailed},
    {"NameWithoutLineFeed", "kernel", "4194304", "nand", "kernel", 4194304, true, true, {}},
    {"NameWithTrailingBlank", "kernel \n", "4194304\n", "nand\n", "kernel", 4194304, true, false,
     kNameFailed},
    {"NameDiffers", "rootfs\n", "4194304\n", "nand\n", "kernel", 4194304, true, false, kNameFailed},
    {"LongNameComparedByItsFirst128Bytes",
     kLongLabel,
     "4194304\n",
     "nand\n",
     kLongLabel.substr(0, 128),
     4194304,
     true,
     true,
     {}},
    {"SizeWithLeadingBlanksAndUnit",
     "kernel\n",
     "  4194304 bytes\n",
     "nand\n",
     "kernel",
     4194304,
     true,
     true,
     {}},
    {"NonNumericSizeIsZero", "kernel\n", "unknown\n", "nand\n", "kernel", 0, false, true, {}},
    {"NonNumericSizeIsNotExactlyOne", "kernel\n", "unknown\n", "nand\n", "kernel", 1, true, false,
     kSizeFailed},
    {"SizeBeyond32BitsDoesNotWrap", "kernel\n", "4294967296\n", "nand\n", "kernel", 0, true, false,
     kSizeFailed},
    {"SizeBeyond32BitsIsAtLeastTheLargest",
     "kernel\n",
     "4294967296\n",
     "nand\n",
     "kernel",
     4294967295u,
     false,
     true,
     {}},
    {"TypeDiffers", "kernel\n", "4194304\n", "nor\n", "kernel", 4194304, true, false, kTypeFailed},
    {"MissingEntryStopsAtTheName",
     std::nullopt,
     std::nullopt,
     std::nullopt,
     "kernel",
     4194304,
     true,
     false,
     {"Unable to open device path: /sys/class/mtd/mtd3/name", kNameFailed[0]}},
    {"WrongNameStopsBeforeTheSize", "rootfs\n", std::nullopt, std::nullopt, "kernel", 4194304, true,
     false, kNameFailed},
    {"MissingSize",
     "kernel\n",
     std::nullopt,
     "nand\n",
     "kernel",
     4194304,
     true,
     false,
     {"Unable to open device path: /sys/class/mtd/mtd3/size", kSizeFailed[0]}},
    {"EmptySize",
     "kernel\n",
     "",
     "nand\n",
     "kernel",
     0,
     false,
     false,
     {"Unsuccessful read from /sys/class/mtd/mtd3/size", kSizeFailed[0]}},
    {"WrongSizeStopsBeforeTheType", "kernel\n", "1\n", std::nullopt, "kernel", 4194304, true, false,
     kSizeFailed},
    {"MissingType",
     "kernel\n",
     "4194304\n",
     std::nullopt,
     "kernel",
     4194304,
     true,
     false,
     {"Unable to open device path: /sys/class/mtd/mtd3/type", kTypeFailed[0]}},
};

class ValidateMtdTest : public testing::TestWithParam<MtdCase> {};

TEST_P(ValidateMtdTest, ChecksNameSizeAndTypeInTurn) {
    const MtdCase& c = GetParam();
    // The entry's directory exists in every row, so a row without attributes tests missing files,
    // not a missing directory.
    ASSERT_EQ(mkdir("/sys/class/mtd/mtd3", 0755), 0);
    // The pairs refer to the attributes inside the test parameter, which outlives this test body,
    // so nothing is copied.
    const std::pair<const char*, const Attribute&> attributes[] = {
        {"name", c.nameAttribute}, {"size", c.sizeAttribute}, {"type", c.typeAttribute}};
    for (const auto& [file, value] : attributes) {
        if (value) {
            WriteFile(std::string("/sys/class/mtd/mtd3/") + file, *value);
        }
    }
    // The expected type is "nand" for every row; a type failure comes from the attribute's own
    // content or absence.
    EXPECT_EQ(utils::ValidateMTD("mtd3", c.expectedName, c.expectedSize, c.exactSize, "nand"),
              c.result);
    EXPECT_THAT(UpgradeLogMessages(), ElementsAreArray(c.log));
    std::vector<std::string> errors;
    for (const std::string& line : c.log) {
        errors.push_back("err " + line);
    }
    EXPECT_THAT(simtest::Syslog(), ElementsAreArray(errors));
}

INSTANTIATE_TEST_SUITE_P(FlashPartition, ValidateMtdTest, testing::ValuesIn(kMtdCases),
                         simtest::CaseName());

// Computes the expected digest directly with OpenSSL, so that the validation is not checked
// against its own hashing code. The result is 40 lowercase hex digits.
std::string Sha1Text(const std::string& bytes) {
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    std::string text;
    for (const unsigned char byte : digest) {
        char hex[3];
        // The width of two keeps a leading zero: byte 10 gives "0a". Without it the text would be
        // shorter than 40 digits and match nothing.
        std::snprintf(hex, sizeof(hex), "%02x", byte);
        text += hex;
    }
    return text;
}

// The NOR validation uses the first name. The NAND validation dumps into the second and hashes the
// third, which holds the dump cut to length.
const std::vector<std::string> kValidationFiles = {"/tmp/tmpNORFile", "/tmp/tmpNANDFile",
                                                   "/tmp/tmpNANDFile.concat"};

// Called after passing and failing validations alike, since neither may leave its temporary files
// behind.
void ExpectNoValidationFiles() {
    for (const std::string& path : kValidationFiles) {
        EXPECT_FALSE(PathExists(path)) << path;
    }
}

class PartitionValidation : public testing::Test {
protected:
    // Lays out a partition and writes the image into it through the library,
    // so that the validation reads back what the write put there.
    void SetUp() override {
        // mtd2 serves as the NOR partition and mtd4 as the NAND one. Both are filled from seed 7,
        // and the image uses seed 11, so reading a wrong range cannot give the image's digest.
        Partition("mtd2", Bytes(16384));
        Partition("mtd4", Bytes(16384));
        // The image occupies bytes 4096 to 7095 here and 2048 to 5047 in the NAND partition; the
        // tests validate exactly these ranges.
        ASSERT_TRUE(utils::WriteBufferToNORPart("/dev/mtd2", 4096, image_.data(), kLength));
        ASSERT_TRUE(utils::WriteBufferToNANDPart("/dev/mtd4", 2048, image_.data(), kLength));
        // The writes above ran tools and logged lines. Journal and upgrade log are emptied so that
        // the tests can compare whole contents with what the validation alone produced.
        simtest::ClearJournal();
        ASSERT_EQ(unlink("/tmp/upgrade_log"), 0);
        // Syslog is not cleared; its length is remembered instead, and NewSyslog leaves out that
        // many messages.
        syslogSeen_ = simtest::Syslog().size();
    }

    // Syslog messages since the set-up.
    std::vector<std::string> NewSyslog() const {
        // Kept in a variable because both iterators below must come from the same vector; two
        // calls would return two.
        const std::vector<std::string> all = simtest::Syslog();
        return std::vector<std::string>(all.begin() + static_cast<long>(syslogSeen_), all.end());
    }

    void ChangeOneByte(const std::string& partition, size_t at) {
        std::string bytes = PartitionBytes(partition);
        // Flipping the lowest bit always gives a different byte, whatever stood there.
        bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
        Partition(partition, bytes);
    }

    // 3000 bytes need two pages of 2048, so a NAND dump carries 1096 bytes beyond the image.
    // Without the cut, its digest could not match.
    static constexpr uint32_t kLength = 3000;  // not a whole number of NAND pages
    // Must stay above digest_: members are initialised in the order of their declaration, and the
    // digest is computed from this image.
    const std::string image_ = Bytes(kLength, 11);
    const std::string digest_ = Sha1Text(image_);
    size_t syslogSeen_ = 0;
};

TEST_F(PartitionValidation, NorRangeWithTheDigestPasses) {
    EXPECT_TRUE(utils::sha1::ValidateNORPart("/dev/mtd2", 4096, kLength, digest_));
    // One command is enough for NOR, because the read returns exactly the requested length and
    // needs no cut.
    EXPECT_THAT(Journal(), ElementsAre("mtd_debug read /dev/mtd2 4096 3000 /tmp/tmpNORFile"));
    EXPECT_THAT(UpgradeLogMessages(),
                ElementsAre("Reading from NOR",
                            "Ran mtd_debug read /dev/mtd2 4096 3000 /tmp/tmpNORFile retval 0"));
    ExpectNoValidationFiles();
}

TEST_F(PartitionValidation, NorRangeWithAChangedByteFails) {
    // The last byte of the range, 7095, so a hash that stopped one byte early would miss the
    // change.
    ChangeOneByte("mtd2", 4096 + 2999);
    EXPECT_FALSE(utils::sha1::ValidateNORPart("/dev/mtd2", 4096, kLength, digest_));
    const std::vector<std::string> log = UpgradeLogMessages();
    // Two lines for the read, three for the mismatch and one for the failed validation.
    ASSERT_EQ(log.size(), 6u);
    EXPECT_EQ(log[2], "Hash mismatch for /tmp/tmpNORFile");
    EXPECT_EQ(log[3], "  Expected: " + digest_);
    EXPECT_THAT(log[4], testing::StartsWith("  Local: "));
    EXPECT_EQ(log[5], "Failed verifying hash of NOR partition");
    ExpectNoValidationFiles();
}

TEST_F(PartitionValidation, NorReadFailureIsReported) {
    simtest::SetToolStatus("mtd_debug", 1);
    EXPECT_FALSE(utils::sha1::ValidateNORPart("/dev/mtd2", 4096, kLength, digest_));
    // A failed read ends the validation: no mismatch lines follow, since nothing is hashed.
    EXPECT_THAT(UpgradeLogMessages(),
                ElementsAre("Reading from NOR",
                            "Ran mtd_debug read /dev/mtd2 4096 3000 /tmp/tmpNORFile retval 256",
                            "Failed reading from NOR partition"));
    ExpectNoValidationFiles();
}

// This is the command as composed, with two blanks after --omitoob. The journal expectations show
// one, because the shell splits the arguments before the tool sees them.
const char* const kNandDump = "nanddump -f /tmp/tmpNANDFile --omitoob  -l 3000 -s 2048 /dev/mtd4";
// The redirection is carried out by the shell, so the journal shows head with its three arguments
// and no output file.
const char* const kNandCut = "head -c 3000 /tmp/tmpNANDFile > /tmp/tmpNANDFile.concat";

TEST_F(PartitionValidation, NandRangeWithTheDigestPassesAfterTheDumpIsCut) {
    EXPECT_TRUE(utils::sha1::ValidateNANDPart("/dev/mtd4", 2048, kLength, digest_));
    EXPECT_THAT(Journal(),
                ElementsAre("nanddump -f /tmp/tmpNANDFile --omitoob -l 3000 -s 2048 /dev/mtd4",
                            "head -c 3000 /tmp/tmpNANDFile"));
    // The cut leaves only its bare command in the upgrade log, like a NAND erase; its status
    // appears in syslog.
    EXPECT_THAT(
        UpgradeLogMessages(),
        ElementsAre("Reading from NAND", std::string("Ran ") + kNandDump + " retval 0", kNandCut));
    EXPECT_THAT(NewSyslog(), ElementsAre("info Reading from NAND",
                                         std::string("debug Ran ") + kNandDump + " retval 0",
                                         std::string("debug Ran ") + kNandCut + " retval 0"));
    ExpectNoValidationFiles();
}

TEST_F(PartitionValidation, NandRangeWithAChangedByteFails) {
    // The first byte of the range, which complements the NOR test's change to the last one.
    ChangeOneByte("mtd4", 2048);
    EXPECT_FALSE(utils::sha1::ValidateNANDPart("/dev/mtd4", 2048, kLength, digest_));
    const std::vector<std::string> log = UpgradeLogMessages();
    // One line more than for NOR, namely the head command; the mismatch lines therefore start at
    // index 3.
    ASSERT_EQ(log.size(), 7u);
    EXPECT_EQ(log[3], "Hash mismatch for /tmp/tmpNANDFile.concat");
    EXPECT_EQ(log[6], "Failed verifying hash of NAND partition");
    ExpectNoValidationFiles();
}

TEST_F(PartitionValidation, NandReadFailureIsReportedAndNothingIsCut) {
    simtest::SetToolStatus("nanddump", 1);
    EXPECT_FALSE(utils::sha1::ValidateNANDPart("/dev/mtd4", 2048, kLength, digest_));
    // With no complete dump there is nothing to cut, so head must not be run.
    EXPECT_THAT(Journal(), ElementsAre(testing::StartsWith("nanddump ")));
    EXPECT_THAT(UpgradeLogMessages(),
                ElementsAre("Reading from NAND", std::string("Ran ") + kNandDump + " retval 256",
                            "Failed reading from NAND partition"));
    ExpectNoValidationFiles();
}

TEST_F(PartitionValidation, FailedCutIsNotAFailureOfItsOwn) {
    // head cuts the dump right but exits 1: the digest of the cut decides.
    WriteFile("/bin/head", "#!/bin/sh\n/sim/real/head \"$@\"\nexit 1\n", 0755);
    EXPECT_TRUE(utils::sha1::ValidateNANDPart("/dev/mtd4", 2048, kLength, digest_));
    EXPECT_THAT(
        UpgradeLogMessages(),
        ElementsAre("Reading from NAND", std::string("Ran ") + kNandDump + " retval 0", kNandCut));
    // The failed cut is visible in syslog only, as a debug message; the upgrade log looks the same
    // as after a clean cut.
    EXPECT_THAT(NewSyslog(), ElementsAre("info Reading from NAND",
                                         std::string("debug Ran ") + kNandDump + " retval 0",
                                         std::string("debug Ran ") + kNandCut + " retval 256",
                                         "debug Unable to truncate the temp file"));
    ExpectNoValidationFiles();
}

TEST_F(PartitionValidation, MissingCutToolLeavesAnEmptyCutFileToHash) {
    // The shell creates the target of the redirection before it looks for head, so the cut file
    // exists but is empty.
    ASSERT_EQ(unlink("/bin/head"), 0);
    EXPECT_FALSE(utils::sha1::ValidateNANDPart("/dev/mtd4", 2048, kLength, digest_));
    EXPECT_THAT(UpgradeLogMessages(), testing::Contains("Failed verifying hash of NAND partition"));
    // Giving the digest of no bytes at all shows that the empty cut file was hashed, and not the
    // full dump beside it.
    EXPECT_TRUE(utils::sha1::ValidateNANDPart("/dev/mtd4", 2048, kLength, Sha1Text("")));
    EXPECT_THAT(NewSyslog(), testing::Contains("debug Unable to truncate the temp file"));
    ExpectNoValidationFiles();
}

TEST_F(PartitionValidation, LinksPlantedAtTheTempPathsAreNotFollowed) {
    WriteFile("/etc/shadow", "root:x:\n", 0600);
    // A link stands at each name the two validations use, so the dump, the cut and the NOR read
    // all meet one.
    for (const std::string& path : kValidationFiles) {
        ASSERT_EQ(symlink("/etc/shadow", path.c_str()), 0);
    }
    // Both validations still pass: each link gives way to a new file. Writing through a link would
    // have replaced the text checked below with flash bytes.
    EXPECT_TRUE(utils::sha1::ValidateNORPart("/dev/mtd2", 4096, kLength, digest_));
    EXPECT_TRUE(utils::sha1::ValidateNANDPart("/dev/mtd4", 2048, kLength, digest_));
    EXPECT_EQ(ReadFile("/etc/shadow"), "root:x:\n");
    ExpectNoValidationFiles();
}

}  // namespace
