// The upgrade-pack program: its commands, exit statuses and messages, and
// that it never writes the upgrade log file.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "PackageTestSupport.h"
#include "support/SimRouter.h"
#include "upgrade-pack/PackageSigner.h"
#include "upgradeFile/PackageSignature.h"

using packagetest::AllEntries;
using packagetest::Content;
using simtest::PathExists;
using simtest::ReadFile;
using simtest::WriteFile;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;

extern char** environ;

namespace {

constexpr const char* kTool = VEXO_BINARY_DIR "/upgrade-pack/upgrade-pack";
constexpr const char* kPackage = "/tmp/work/udpackage";
// The router's size rule, for the tests' package of 4910 bytes.
const std::string kTooSmall =
    "4910 bytes; the router takes only an upload larger than 20971520 bytes (20 MiB)";

struct Result {
    int status;
    std::string out;
    std::string err;
};

// Starts the tool with standard input from /dev/null, standard output in
// out and standard error opened as err with errFlags; 0 when it did not start.
pid_t SpawnTool(const std::vector<std::string>& args, const char* out, const char* err,
                int errFlags) {
    std::vector<std::string> argv = {kTool};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> pointers;
    for (std::string& arg : argv) {
        pointers.push_back(arg.data());
    }
    pointers.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err, errFlags, 0644);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, kTool, &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(spawned, 0);
    return spawned == 0 ? pid : 0;
}

// Runs the tool with its output in files, as a shell redirection would put
// it; a run that outlives its bound is killed and fails the test, so that a
// tool held by what it was given shows as a failure, not as a hang.
Result RunToolWithOutput(const std::vector<std::string>& args, const char* out) {
    constexpr double kBoundSeconds = 60;
    const pid_t pid = SpawnTool(args, out, "/tmp/tool.err", O_WRONLY | O_CREAT | O_TRUNC);
    int status = 0;
    const double deadline = simtest::RealSeconds() + kBoundSeconds;
    while (pid != 0 && waitpid(pid, &status, WNOHANG) == 0) {
        if (simtest::RealSeconds() > deadline) {
            (void)kill(pid, SIGKILL);
            (void)waitpid(pid, &status, 0);
            ADD_FAILURE() << "the tool was still running after " << kBoundSeconds << " s";
            break;
        }
        usleep(1000);
    }
    const int exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    const std::string output = std::string(out) == "/tmp/tool.out" ? ReadFile(out) : "";
    return {exitStatus, output, ReadFile("/tmp/tool.err")};
}

Result RunTool(const std::vector<std::string>& args) {
    return RunToolWithOutput(args, "/tmp/tool.out");
}

// A sparse file: only its size is looked at, or its zeros read.
void SparseFile(const std::string& path, uint64_t size) {
    WriteFile(path, "");
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(size)), 0) << path;
}

// Flips one bit of the package's byte at offset.
void Damage(size_t offset) {
    std::string bytes = ReadFile(kPackage);
    bytes.at(offset) ^= 0x01;
    WriteFile(kPackage, bytes);
}

class PackToolTest : public testing::Test {
protected:
    void SetUp() override {
        WriteFile("/tmp/work/kernel", Content(100, 1));
        WriteFile("/tmp/work/rootfs", Content(1025, 2));
        WriteFile("/tmp/work/empty", "");
        WriteFile("/tmp/work/fs-validator", "#!/bin/sh\nexit 0\n", 0755);
        WriteFile("/tmp/work/filesystem.db", Content(3000, 3));
    }
    // The program runs on workstations: whatever it does, it leaves the
    // upgrade log file alone.
    void TearDown() override { EXPECT_FALSE(PathExists("/tmp/upgrade_log")); }

    Result CreateRouterPackage(const std::string& output = kPackage) {
        return RunTool({"create",        output,
                        "--header",      "version=0x0102",
                        "--header",      "upgradeName=K7 firmware",
                        "--header",      "releaseName=2.4.1",
                        "--header",      "fileDate=20261101",
                        "--header",      "upgradeId=4294967295",
                        "--header",      "extraText1=beta",
                        "--header",      "extraValue=17",
                        "--file",        "kernel=/tmp/work/kernel",
                        "--extraValue1", "1",
                        "--extraValue2", "0xFFFFFFFF",
                        "--file",        "rootfs=/tmp/work/rootfs",
                        "--file",        "empty=/tmp/work/empty",
                        "--file",        "fs-validator=/tmp/work/fs-validator",
                        "--file",        "filesystem.db=/tmp/work/filesystem.db"});
    }
};

TEST_F(PackToolTest, CreateThenInfoShowsEveryField) {
    const Result created = CreateRouterPackage();
    ASSERT_EQ(created.status, 0) << created.err;
    EXPECT_EQ(created.out, "");
    EXPECT_EQ(created.err, "");
    const Result info = RunTool({"-q", "info", kPackage});
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_EQ(info.err, "");
    const std::string md5 = ", md5 ";
    const std::vector<std::string> lines = simtest::Lines(info.out);
    ASSERT_EQ(lines.size(), 17u) << info.out;
    EXPECT_THAT(
        std::vector<std::string>(lines.begin(), lines.begin() + 9),
        ElementsAre("version: 258", "upgradeName: \"K7 firmware\"", "releaseName: \"2.4.1\"",
                    "fileDate: \"20261101\"", "upgradeId: 4294967295", "extraText1: \"beta\"",
                    "extraText2: \"\"", "extraValue: 17", "fileSize: 4142"));
    EXPECT_THAT(lines[9], StartsWith("headerMd5: "));
    EXPECT_THAT(lines[10], StartsWith("inner file 0: name \"kernel\", size 100, offset 256, "
                                      "extraValue1 1, extraValue2 4294967295, md5 "));
    EXPECT_THAT(lines[11], StartsWith("inner file 1: name \"rootfs\", size 1025, offset 484, "));
    EXPECT_THAT(lines[12], StartsWith("inner file 2: name \"empty\", size 0, offset 1637, "));
    EXPECT_THAT(lines[13],
                StartsWith("inner file 3: name \"fs-validator\", size 17, offset 1765, "));
    EXPECT_THAT(lines[14], StartsWith("inner file 4: name \"filesystem.db\", size 3000, "
                                      "offset 1910, extraValue1 0, extraValue2 0, md5 "));
    for (size_t i = 10; i < 15; ++i) {
        EXPECT_THAT(lines[i], testing::EndsWith(", digest ok"));
    }
    // The upload, and the installer and the database of 17 + 3000 bytes.
    EXPECT_EQ(lines[15],
              "room: 4910 bytes in the router's RAM disk (/tmp/ramdisk/) for the upload; 3017 "
              "bytes in its working place (/home/tmp, /tmp on 1.8.8.9 firmware) for the "
              "installer and the database while the installer runs");
    EXPECT_EQ(lines[16], "router: refused by its size rule: " + kTooSmall);
}

TEST_F(PackToolTest, InfoShowsWhereTheChainBreaks) {
    ASSERT_EQ(CreateRouterPackage().status, 0);
    Damage(1765 + 3);  // the installer's content
    const Result info = RunTool({"-q", "info", kPackage});
    EXPECT_EQ(info.status, 1);
    const std::vector<std::string> lines = simtest::Lines(info.out);
    ASSERT_EQ(lines.size(), 16u) << info.out;
    EXPECT_THAT(lines[12], HasSubstr("name \"empty\""));
    EXPECT_EQ(lines[13], "inner file 3: Inner header MD5 check failed");
    EXPECT_EQ(lines[14], "router: refused by its size rule: " + kTooSmall);
    EXPECT_EQ(lines[15], "router: refused by its format rule: Inner header MD5 check failed");
}

struct HeaderFailureCase {
    const char* name;
    size_t damagedOffset;  // 0: no package at all
    const char* error;
};

const HeaderFailureCase kHeaderFailureCases[] = {
    {"MissingPackage", 0,
     "upgrade-pack: cannot read /tmp/work/udpackage: error: No such file or directory"},
    {"Identity", 1,
     "upgrade-pack: /tmp/work/udpackage: Unable to parse header: Header identity failed"},
    {"Digest", 30,
     "upgrade-pack: /tmp/work/udpackage: Unable to parse header: Header MD5 check failed"},
};

class InfoHeaderTest : public PackToolTest,
                       public testing::WithParamInterface<HeaderFailureCase> {};

TEST_P(InfoHeaderTest, ReportsTheReaderAndTheHeaderText) {
    if (GetParam().damagedOffset != 0) {
        ASSERT_EQ(CreateRouterPackage().status, 0);
        Damage(GetParam().damagedOffset);
    }
    const Result info = RunTool({"-q", "info", kPackage});
    EXPECT_EQ(info.status, 1);
    EXPECT_EQ(info.out, "");
    EXPECT_EQ(info.err, std::string(GetParam().error) + "\n");
}

INSTANTIATE_TEST_SUITE_P(PackTool, InfoHeaderTest, testing::ValuesIn(kHeaderFailureCases),
                         simtest::CaseName());

TEST_F(PackToolTest, VerifySendsTheReaderLinesToStandardError) {
    ASSERT_EQ(CreateRouterPackage().status, 0);
    const Result verify = RunTool({"verify", "--format-only", kPackage});
    EXPECT_EQ(verify.status, 0);
    EXPECT_EQ(verify.out, std::string(kPackage) + ": passes the router's format rule\n");
    EXPECT_THAT(
        simtest::UpgradeLogMessages("/tmp/tool.err"),
        ElementsAre("Version 258", "Upgrade Name: K7 firmware", "Release Name: 2.4.1",
                    "File Date: 20261101", "Upgrade ID: 4294967295", "Upgrade file size 4142"));
    const Result quiet = RunTool({"--quiet", "verify", "--format-only", kPackage});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.err, "");
}

const std::string kFormatRefusal =
    "upgrade-pack: /tmp/work/udpackage: refused by the router's format rule: Inner header MD5 "
    "check failed";

TEST_F(PackToolTest, VerifyFailsWithTheReaderText) {
    ASSERT_EQ(CreateRouterPackage().status, 0);
    Damage(3000);
    const Result quiet = RunTool({"-q", "verify", "--format-only", kPackage});
    EXPECT_EQ(quiet.status, 1);
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(quiet.err, kFormatRefusal + "\n");
    const Result loud = RunTool({"verify", "--format-only", kPackage});
    EXPECT_EQ(loud.status, 1);
    // The six stamped reader lines, then the failure.
    const std::vector<std::string> lines = simtest::Lines(loud.err);
    ASSERT_EQ(lines.size(), 7u) << loud.err;
    EXPECT_THAT(lines[5], testing::EndsWith(" - Upgrade file size 4142"));
    EXPECT_EQ(lines[6], kFormatRefusal);
}

// A file that is no package at all: the message says which file and why.
TEST_F(PackToolTest, VerifyNamesAFileThatIsNoPackage) {
    WriteFile("/tmp/work/notes.txt", "release notes\n");
    const Result verify = RunTool({"-q", "verify", "/tmp/work/notes.txt"});
    EXPECT_EQ(verify.status, 1);
    EXPECT_EQ(verify.err,
              "upgrade-pack: /tmp/work/notes.txt: refused by the router's size rule: 14 bytes; the "
              "router takes only an upload larger than 20971520 bytes (20 MiB)\n"
              "upgrade-pack: /tmp/work/notes.txt: refused by the router's format rule: Unable to "
              "read header bytes\n");
}

TEST_F(PackToolTest, ExtractCopiesOneInnerFile) {
    ASSERT_EQ(CreateRouterPackage().status, 0);
    const Result extract = RunTool({"-q", "extract", kPackage, "3", "/tmp/fs-validator"});
    EXPECT_EQ(extract.status, 0) << extract.err;
    EXPECT_EQ(extract.err, "");
    EXPECT_EQ(ReadFile("/tmp/fs-validator"), "#!/bin/sh\nexit 0\n");
    EXPECT_EQ(simtest::Shell("/tmp/fs-validator"), 0);

    const Result beyond = RunTool({"-q", "extract", kPackage, "5", "/tmp/beyond"});
    EXPECT_EQ(beyond.status, 1);
    EXPECT_EQ(
        beyond.err,
        "upgrade-pack: /tmp/work/udpackage has no inner file 5: its inner files are 0 to 4\n");
    const Result nowhere = RunTool({"-q", "extract", kPackage, "4", "/tmp/nowhere/db"});
    EXPECT_EQ(nowhere.status, 1);
    EXPECT_EQ(nowhere.err,
              "upgrade-pack: cannot create a file beside /tmp/nowhere/db: error: No such file or "
              "directory\n");
}

// The inner file is assembled without a name and named only when whole: a
// file it replaces keeps its mode, and one that a failed extraction would
// have replaced stays as it was, with nothing left beside it.
TEST_F(PackToolTest, ExtractReplacesTheDestinationWholeOrNotAtAll) {
    WriteFile("/tmp/work/rootfs", Content(1 << 20, 2));
    ASSERT_EQ(CreateRouterPackage().status, 0);
    ASSERT_EQ(mkdir("/tmp/out", 0755), 0);
    WriteFile("/tmp/out/rootfs", "previous rootfs", 0600);
    const Result replaced = RunTool({"-q", "extract", kPackage, "1", "/tmp/out/rootfs"});
    ASSERT_EQ(replaced.status, 0) << replaced.err;
    EXPECT_EQ(ReadFile("/tmp/out/rootfs"), ReadFile("/tmp/work/rootfs"));
    struct stat st {};
    ASSERT_EQ(stat("/tmp/out/rootfs", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    WriteFile("/tmp/out/rootfs", "previous rootfs");
    const std::string filler = simtest::FillToFreeSpace("/", 64 * 1024);
    const Result full = RunTool({"-q", "extract", kPackage, "1", "/tmp/out/rootfs"});
    ASSERT_EQ(unlink(filler.c_str()), 0);
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(full.err,
              "upgrade-pack: cannot write /tmp/out/rootfs: error: No space left on device\n");
    EXPECT_EQ(ReadFile("/tmp/out/rootfs"), "previous rootfs");
    EXPECT_EQ(AllEntries("/tmp/out"), std::vector<std::string>{"rootfs"});
}

TEST_F(PackToolTest, ExtractRefusesADamagedPackage) {
    ASSERT_EQ(CreateRouterPackage().status, 0);
    Damage(1910 + 10);  // the database's content
    const Result extract = RunTool({"-q", "extract", kPackage, "0", "/tmp/kernel"});
    EXPECT_EQ(extract.status, 1);
    EXPECT_EQ(extract.err, "upgrade-pack: /tmp/work/udpackage: Inner header MD5 check failed\n");
    EXPECT_FALSE(PathExists("/tmp/kernel"));
}

struct CreateFailureCase {
    const char* name;
    std::vector<std::string> args;  // after "create OUT"
    int status;
    std::string error;  // the first line of standard error
};

const std::vector<std::string> kOneFile = {"--file", "kernel=/tmp/work/kernel"};

std::vector<std::string> With(std::vector<std::string> args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

const CreateFailureCase kCreateFailureCases[] = {
    {"UpgradeNameTooLong", With({"--header", "upgradeName=" + std::string(33, 'n')}, kOneFile), 1,
     "upgrade-pack: upgradeName \"" + std::string(33, 'n') +
         "\" is 33 bytes long; its field holds 32"},
    {"FileDateTooLong", With({"--header", "fileDate=2026-11-01"}, kOneFile), 1,
     "upgrade-pack: fileDate \"2026-11-01\" is 10 bytes long; its field holds 8"},
    {"InnerNameTooLong",
     {"--file", std::string(33, 'n') + "=/tmp/work/kernel"},
     1,
     "upgrade-pack: inner file 0 name \"" + std::string(33, 'n') +
         "\" is 33 bytes long; its field holds 32"},
    {"VersionOutOfRange", With({"--header", "version=65536"}, kOneFile), 2,
     "upgrade-pack: version \"65536\" is not a number from 0 to 65535"},
    {"UpgradeIdOutOfRange", With({"--header", "upgradeId=4294967296"}, kOneFile), 2,
     "upgrade-pack: upgradeId \"4294967296\" is not a number from 0 to 4294967295"},
    {"HexOutOfRange", With({"--header", "extraValue=0x100000000"}, kOneFile), 2,
     "upgrade-pack: extraValue \"0x100000000\" is not a number from 0 to 4294967295"},
    {"NegativeNumber", With(kOneFile, {"--extraValue1", "-1"}), 2,
     "upgrade-pack: extraValue1 \"-1\" is not a number from 0 to 4294967295"},
    {"NotANumber", With({"--header", "upgradeId=12x"}, kOneFile), 2,
     "upgrade-pack: upgradeId \"12x\" is not a number from 0 to 4294967295"},
    {"EmptyNumber", With({"--header", "version="}, kOneFile), 2,
     "upgrade-pack: version \"\" is not a number from 0 to 65535"},
    {"MissingInputFile",
     {"--file", "kernel=/tmp/work/none"},
     1,
     "upgrade-pack: cannot read inner file 0 (kernel, /tmp/work/none): error: No such file or "
     "directory"},
    {"UnknownField", With({"--header", "colour=red"}, kOneFile), 2,
     "upgrade-pack: unknown header field \"colour\""},
    {"FieldGivenTwice", With({"--header", "version=1", "--header", "version=2"}, kOneFile), 2,
     "upgrade-pack: header field version is given twice"},
    {"HeaderWithoutValue", With({"--header", "version"}, kOneFile), 2,
     "upgrade-pack: --header takes FIELD=VALUE, not \"version\""},
    {"FileWithoutPath",
     {"--file", "kernel="},
     2,
     "upgrade-pack: --file takes NAME=PATH, not \"kernel=\""},
    {"ExtraValueBeforeAnyFile", With({"--extraValue2", "3"}, kOneFile), 2,
     "upgrade-pack: --extraValue2 must follow the --file it belongs to"},
    {"OptionWithoutValue", With(kOneFile, {"--extraValue1"}), 2,
     "upgrade-pack: --extraValue1 needs a value"},
    {"UnknownOption", With(kOneFile, {"--compress", "yes"}), 2,
     "upgrade-pack: unknown option \"--compress\""},
    {"NoInnerFile",
     {"--header", "version=1"},
     2,
     "upgrade-pack: a package needs at least one inner file"},
    // The sizes add up to 2^32 - 1, but the second content would start past it.
    {"ContentOffsetPast4GiB",
     {"--file", "a=/sim/big/ff00", "--file", "b=/sim/big/ff"},
     1,
     "upgrade-pack: inner file 1 (b, /sim/big/ff) would start at byte 4294967424; a reader "
     "reaches content only up to 4294967295"},
    {"EmptyLastInnerFile", With(kOneFile, {"--file", "empty=/tmp/work/empty"}), 1,
     "upgrade-pack: inner file 1 (empty, /tmp/work/empty) is empty and last: a reader ends the "
     "package before it"},
};

class CreateFailureTest : public PackToolTest,
                          public testing::WithParamInterface<CreateFailureCase> {};

TEST_P(CreateFailureTest, RefusesAndLeavesNothingBehind) {
    const CreateFailureCase& c = GetParam();
    SparseFile("/sim/big/ff00", 0xFFFFFF00u);
    SparseFile("/sim/big/ff", 0xFFu);
    ASSERT_EQ(mkdir("/tmp/out", 0755), 0);
    const Result fresh = RunTool(With({"create", "/tmp/out/new"}, c.args));
    EXPECT_EQ(fresh.status, c.status);
    EXPECT_EQ(simtest::Lines(fresh.err).at(0), c.error);
    EXPECT_EQ(fresh.out, "");
    EXPECT_TRUE(AllEntries("/tmp/out").empty());

    WriteFile("/tmp/out/old", "previous package");
    const Result over = RunTool(With({"create", "/tmp/out/old"}, c.args));
    EXPECT_EQ(over.status, c.status);
    EXPECT_EQ(ReadFile("/tmp/out/old"), "previous package");
    EXPECT_EQ(AllEntries("/tmp/out"), std::vector<std::string>{"old"});
}

INSTANTIATE_TEST_SUITE_P(PackTool, CreateFailureTest, testing::ValuesIn(kCreateFailureCases),
                         simtest::CaseName());

// What a release engineer might name by mistake, or another user plant, in
// the place of an input: the tool is never held by it and names its kind.
struct HostileInputCase {
    const char* name;
    std::vector<std::string> args;
    std::string error;
};

constexpr const char* kFifo = "/tmp/hostile/fifo";
constexpr const char* kSocket = "/tmp/hostile/socket";
constexpr const char* kDirectory = "/tmp/hostile/dir";

const HostileInputCase kHostileInputCases[] = {
    {"FifoToVerify",
     {"verify", kFifo},
     "upgrade-pack: /tmp/hostile/fifo is a FIFO, not a regular file"},
    {"FifoToInfo",
     {"info", kFifo},
     "upgrade-pack: /tmp/hostile/fifo is a FIFO, not a regular file"},
    {"FifoToExtract",
     {"extract", kFifo, "0", "/tmp/out"},
     "upgrade-pack: /tmp/hostile/fifo is a FIFO, not a regular file"},
    {"FifoToSign",
     {"sign", kFifo, "--key", "/tmp/work/kernel"},
     "upgrade-pack: /tmp/hostile/fifo is a FIFO, not a regular file"},
    {"FifoAsPublicKey",
     {"verify", "--key", kFifo, kPackage},
     "upgrade-pack: /tmp/hostile/fifo is a FIFO, not a regular file"},
    {"FifoAsInfoKey",
     {"info", "--key", kFifo, kPackage},
     "upgrade-pack: /tmp/hostile/fifo is a FIFO, not a regular file"},
    {"FifoAsSigningKey",
     {"sign", kPackage, "--key", kFifo},
     "upgrade-pack: /tmp/hostile/fifo is a FIFO, not a regular file"},
    {"FifoAsCreateSigningKey",
     {"create", "/tmp/out", "--file", "kernel=/tmp/work/kernel", "--sign-key", kFifo},
     "upgrade-pack: /tmp/hostile/fifo is a FIFO, not a regular file"},
    {"FifoAsContent",
     {"create", "/tmp/out", "--file", "kernel=/tmp/hostile/fifo"},
     "upgrade-pack: inner file 0 (kernel, /tmp/hostile/fifo) is a FIFO, not a regular file"},
    {"SocketToVerify",
     {"verify", kSocket},
     "upgrade-pack: /tmp/hostile/socket is a socket, not a regular file"},
    {"DirectoryToVerify",
     {"verify", kDirectory},
     "upgrade-pack: /tmp/hostile/dir is a directory, not a regular file"},
    {"DeviceAsPublicKey",
     {"verify", "--key", "/dev/zero", kPackage},
     "upgrade-pack: /dev/zero is a character device, not a regular file"},
    {"DeviceAsContent",
     {"create", "/tmp/out", "--file", "zeros=/dev/zero"},
     "upgrade-pack: inner file 0 (zeros, /dev/zero) is a character device, not a regular file"},
};

class HostileInputTest : public PackToolTest,
                         public testing::WithParamInterface<HostileInputCase> {};

TEST_P(HostileInputTest, IsRefusedAtOnceWithItsKind) {
    ASSERT_EQ(CreateRouterPackage().status, 0);
    ASSERT_EQ(mkdir("/tmp/hostile", 0755), 0);
    ASSERT_EQ(mkfifo(kFifo, 0666), 0);
    ASSERT_EQ(mkdir(kDirectory, 0755), 0);
    simtest::BindSocket(kSocket);
    const std::string package = ReadFile(kPackage);

    const Result result = RunTool(With({"-q"}, GetParam().args));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, GetParam().error + "\n");
    EXPECT_EQ(result.out, "");
    EXPECT_FALSE(PathExists("/tmp/out"));
    EXPECT_EQ(ReadFile(kPackage), package);
}

INSTANTIATE_TEST_SUITE_P(PackTool, HostileInputTest, testing::ValuesIn(kHostileInputCases),
                         simtest::CaseName());

struct UsageCase {
    const char* name;
    std::vector<std::string> args;
    std::string error;
    // The start of the usage that follows: the command's, or the tool's
    // for no command or an unknown one.
    std::string usage;
};

const UsageCase kUsageCases[] = {
    {"NoCommand",
     {},
     "upgrade-pack: no command given",
     "usage: upgrade-pack [-q|--quiet] COMMAND ..."},
    {"OnlyQuiet",
     {"-q"},
     "upgrade-pack: no command given",
     "usage: upgrade-pack [-q|--quiet] COMMAND ..."},
    {"UnknownCommand",
     {"pack", "x"},
     "upgrade-pack: unknown command \"pack\"",
     "usage: upgrade-pack [-q|--quiet] COMMAND ..."},
    {"InfoWithoutFile",
     {"info"},
     "upgrade-pack: wrong number of arguments for info",
     "usage: upgrade-pack [-q] info"},
    {"VerifyWithTwoFiles",
     {"verify", "a", "b"},
     "upgrade-pack: wrong number of arguments for verify",
     "usage: upgrade-pack [-q] verify"},
    {"ExtractWithoutDestination",
     {"extract", "a", "1"},
     "upgrade-pack: wrong number of arguments for extract",
     "usage: upgrade-pack [-q] extract"},
    {"ExtractIndexNotANumber",
     {"extract", kPackage, "three", "/tmp/x"},
     "upgrade-pack: INDEX \"three\" is not a number",
     "usage: upgrade-pack [-q] extract"},
    {"CreateWithoutOutput",
     {"create"},
     "upgrade-pack: create needs the package to write",
     "usage: upgrade-pack [-q] create OUT"},
    {"CreateWithoutFile",
     {"create", "/tmp/out"},
     "upgrade-pack: a package needs at least one inner file",
     "usage: upgrade-pack [-q] create OUT"},
    // An unset variable in a release script: never an unsigned package.
    {"EmptySigningKey",
     {"create", "/tmp/out", "--file", "kernel=/tmp/work/kernel", "--sign-key", ""},
     "upgrade-pack: --sign-key needs the name of a key file",
     "usage: upgrade-pack [-q] create OUT"},
    {"EmptyKey",
     {"verify", "--key", "", kPackage},
     "upgrade-pack: --key needs the name of a key file",
     "usage: upgrade-pack [-q] verify"},
    {"QuietIsNoValue",
     {"create", "/tmp/out", "--file", "-q"},
     "upgrade-pack: --file takes NAME=PATH, not \"-q\"",
     "usage: upgrade-pack [-q] create OUT"},
    {"CounterOutOfRange",
     {"sign", kPackage, "--key", "k", "--security-counter", "18446744073709551616"},
     "upgrade-pack: security-counter \"18446744073709551616\" is not a number from 0 to "
     "18446744073709551615",
     "usage: upgrade-pack [-q] sign PACKAGE"},
    {"CounterNotANumber",
     {"create", "/tmp/out", "--file", "kernel=/tmp/work/kernel", "--sign-key", "k",
      "--security-counter", "-1"},
     "upgrade-pack: security-counter \"-1\" is not a number from 0 to 18446744073709551615",
     "usage: upgrade-pack [-q] create OUT"},
    {"CounterTwice",
     {"sign", kPackage, "--key", "k", "--security-counter", "1", "--security-counter", "2"},
     "upgrade-pack: --security-counter is given twice",
     "usage: upgrade-pack [-q] sign PACKAGE"},
    {"CounterWithoutSigningKey",
     {"create", "/tmp/out", "--file", "kernel=/tmp/work/kernel", "--security-counter", "1"},
     "upgrade-pack: --security-counter and --trailer-format go with --sign-key",
     "usage: upgrade-pack [-q] create OUT"},
    {"UnknownTrailerFormat",
     {"sign", kPackage, "--key", "k", "--trailer-format", "3"},
     "upgrade-pack: trailer-format \"3\" is not 1 or 2",
     "usage: upgrade-pack [-q] sign PACKAGE"},
    {"CounterInTrailerFormat1",
     {"create", "/tmp/out", "--file", "kernel=/tmp/work/kernel", "--sign-key", "k",
      "--trailer-format", "1", "--security-counter", "0"},
     "upgrade-pack: trailer format 1 carries no security counter",
     "usage: upgrade-pack [-q] create OUT"},
    {"RouterCounterOutOfRange",
     {"verify", "--key", "k", "--min-security-counter", "0x10000000000000000", kPackage},
     "upgrade-pack: min-security-counter \"0x10000000000000000\" is not a number from 0 to "
     "18446744073709551615",
     "usage: upgrade-pack [-q] verify"},
    // Only a verified signature vouches for a counter.
    {"KeygenWithOnePath",
     {"keygen", "/tmp/keys/new.key"},
     "upgrade-pack: wrong number of arguments for keygen",
     "usage: upgrade-pack keygen"},
    {"RouterCounterWithoutKey",
     {"info", "--min-security-counter", "1", kPackage},
     "upgrade-pack: --min-security-counter goes with --key",
     "usage: upgrade-pack [-q] info"},
};

class UsageTest : public PackToolTest, public testing::WithParamInterface<UsageCase> {};

TEST_P(UsageTest, ExitsWithStatus2AndTheUsage) {
    const Result result = RunTool(GetParam().args);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(simtest::Lines(result.err).at(0), GetParam().error);
    const std::vector<std::string> lines = simtest::Lines(result.err);
    ASSERT_GE(lines.size(), 2u) << result.err;
    EXPECT_THAT(lines[1], StartsWith(GetParam().usage));
}

INSTANTIATE_TEST_SUITE_P(PackTool, UsageTest, testing::ValuesIn(kUsageCases), simtest::CaseName());

struct FlagCase {
    const char* name;
    std::vector<std::string> args;
    // What standard output holds; for a usage ("usage: ..."), how it starts.
    std::string out;
};

const std::vector<std::string> kCreateArgs = {"create", "--help-not", "--file",
                                              "kernel=/tmp/work/kernel"};
const std::string kToolUsage = "usage: upgrade-pack [-q|--quiet] COMMAND ...\n";

const FlagCase kFlagCases[] = {
    {"Help", {"--help"}, kToolUsage},
    {"ShortHelp", {"-h"}, kToolUsage},
    {"QuietThenHelp", {"-q", "--help"}, kToolUsage},
    {"UnknownCommandHelp", {"pack", "--help"}, kToolUsage},
    {"CreateHelp", {"create", "--help"}, "usage: upgrade-pack [-q] create OUT "},
    {"HelpThenCreate", {"--help", "create"}, "usage: upgrade-pack [-q] create OUT "},
    {"CreateHelpAmongOptions", With(kCreateArgs, {"-h"}), "usage: upgrade-pack [-q] create OUT "},
    {"InfoHelp", {"info", "--help"}, "usage: upgrade-pack [-q] info [--json] "},
    {"VerifyHelp", {"verify", "-h"}, "usage: upgrade-pack [-q] verify [--format-only] "},
    {"ExtractHelp", {"extract", "--help", "0", "/tmp/x"}, "usage: upgrade-pack [-q] extract "},
    {"KeygenHelp", {"keygen", "--help"}, "usage: upgrade-pack keygen PRIVATE PUBLIC\n"},
    {"SignHelp", {"-q", "sign", "-h"}, "usage: upgrade-pack [-q] sign PACKAGE --key PRIVATE "},
    {"Version", {"--version"}, "upgrade-pack " VEXO_PROJECT_VERSION "\n"},
    {"InfoVersion", {"info", "--version"}, "upgrade-pack " VEXO_PROJECT_VERSION "\n"},
};

class FlagTest : public PackToolTest, public testing::WithParamInterface<FlagCase> {};

// Neither flag is ever taken for a path: nothing is read or written.
TEST_P(FlagTest, PrintsToStandardOutputAndExits0) {
    ASSERT_EQ(chdir("/tmp/work"), 0);
    const Result result = RunTool(GetParam().args);
    EXPECT_EQ(result.status, 0);
    if (GetParam().out.rfind("usage: ", 0) == 0) {
        EXPECT_THAT(result.out, StartsWith(GetParam().out));
        EXPECT_THAT(result.out, HasSubstr("See upgrade-pack(1)."));
    } else {
        EXPECT_EQ(result.out, GetParam().out);
    }
    EXPECT_EQ(result.err, "");
    EXPECT_FALSE(PathExists("/tmp/work/--help"));
    EXPECT_FALSE(PathExists("/tmp/work/--help-not"));
    EXPECT_FALSE(PathExists("/tmp/x"));
}

INSTANTIATE_TEST_SUITE_P(PackTool, FlagTest, testing::ValuesIn(kFlagCases), simtest::CaseName());

// A command's help is that command's alone: no other command's synopsis,
// and every option the command takes.
TEST_F(PackToolTest, ACommandsHelpShowsThatCommandAlone) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> commands = {
        {"create",
         {"--header", "--file", "--extraValue1", "--extraValue2", "--sign-key",
          "--security-counter", "--trailer-format"}},
        {"info", {"--json", "--key", "--min-security-counter"}},
        {"verify", {"--format-only", "--key", "--min-security-counter"}},
        {"extract", {"INDEX", "DEST"}},
        {"keygen", {"PRIVATE", "PUBLIC"}},
        {"sign", {"--key", "--security-counter", "--trailer-format"}},
    };
    for (const auto& [command, options] : commands) {
        const Result help = RunTool({command, "--help"});
        ASSERT_EQ(help.status, 0) << command;
        for (const auto& [other, unused] : commands) {
            const bool shown = help.out.find("] " + other + " ") != std::string::npos ||
                               help.out.find(" " + other + " PRIVATE PUBLIC") != std::string::npos;
            EXPECT_EQ(shown, other == command) << command << "'s help and " << other;
        }
        for (const std::string& option : options) {
            EXPECT_THAT(help.out, HasSubstr(option)) << command;
        }
    }
}

// What a command prints is its result: when standard output cannot take it,
// the command fails and says so on standard error.
TEST_F(PackToolTest, AFullStandardOutputFailsTheCommand) {
    ASSERT_EQ(CreateRouterPackage().status, 0);
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"--version"},
                                               {"--help"},
                                               {"-q", "info", kPackage},
                                               {"-q", "info", "--json", kPackage}}) {
        const Result result = RunToolWithOutput(args, "/dev/full");
        EXPECT_EQ(result.status, 1) << args.back();
        EXPECT_EQ(result.err,
                  "upgrade-pack: cannot write standard output: error: No space left on device\n")
            << args.back();
    }
}

TEST_F(PackToolTest, QuietMayFollowTheCommand) {
    const Result created = RunTool({"create", "-q", kPackage, "--file", "kernel=/tmp/work/kernel",
                                    "--quiet", "--file", "rootfs=/tmp/work/rootfs"});
    ASSERT_EQ(created.status, 0) << created.err;
    const std::vector<std::vector<std::string>> commands = {
        {"verify", "--format-only", kPackage, "-q"},
        {"info", "--quiet", kPackage},
        {"extract", kPackage, "-q", "1", "/tmp/rootfs"},
    };
    for (const auto& args : commands) {
        const Result result = RunTool(args);
        EXPECT_EQ(result.status, 0) << args[0] << ": " << result.err;
        EXPECT_EQ(result.err, "") << args[0];
    }
    EXPECT_EQ(ReadFile("/tmp/rootfs"), ReadFile("/tmp/work/rootfs"));
}

// An output name within a few bytes of the 255-byte limit needs no longer
// name beside it, whether it is new or replaces a package.
TEST_F(PackToolTest, CreatesUnderAnyNameThatFits) {
    const std::string name = "/tmp/out/" + std::string(255, 'p');
    ASSERT_EQ(mkdir("/tmp/out", 0755), 0);
    for (const char* round : {"new", "replacing"}) {
        const Result created = CreateRouterPackage(name);
        EXPECT_EQ(created.status, 0) << round << ": " << created.err;
        EXPECT_EQ(AllEntries("/tmp/out"), std::vector<std::string>{std::string(255, 'p')}) << round;
        EXPECT_EQ(RunTool({"-q", "verify", "--format-only", name}).status, 0) << round;
    }
}

struct InterruptCase {
    const char* name;
    int signal;
};

const InterruptCase kInterruptCases[] = {
    {"Interrupt", SIGINT},
    {"Terminate", SIGTERM},
    {"Kill", SIGKILL},
};

class InterruptTest : public PackToolTest, public testing::WithParamInterface<InterruptCase> {
protected:
    // Starts the tool as a terminal would: the signal under test at its
    // default action, whatever this process ignores or blocks.
    static pid_t StartTool(const std::vector<std::string>& args) {
        std::vector<char*> argv;
        for (const std::string& arg : args) {
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, GetParam().signal);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        pid_t pid = 0;
        EXPECT_EQ(posix_spawn(&pid, argv[0], nullptr, &attributes, argv.data(), environ), 0);
        posix_spawnattr_destroy(&attributes);
        return pid;
    }

    // Sends the signal under test and waits, for a bounded time, until it
    // has ended the tool.
    static void EndBySignal(pid_t pid) {
        ASSERT_EQ(kill(pid, GetParam().signal), 0);
        int status = 0;
        const double deadline = simtest::RealSeconds() + 10;
        while (waitpid(pid, &status, WNOHANG) == 0 && simtest::RealSeconds() < deadline) {
            usleep(1000);
        }
        if (kill(pid, 0) == 0) {
            (void)kill(pid, SIGKILL);
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            FAIL() << "the tool outlived the signal";
        }
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == GetParam().signal);
    }

    // Waits until the tool has written part of a file in /sim/big/out.
    static bool PackageUnderWay(pid_t pid) {
        const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
        const double deadline = simtest::RealSeconds() + 10;
        while (simtest::RealSeconds() < deadline) {
            DIR* directory = opendir(fds.c_str());
            if (directory == nullptr) {
                return false;
            }
            bool underWay = false;
            while (const dirent* entry = readdir(directory)) {
                const std::string fd = fds + "/" + entry->d_name;
                char target[256] = {};
                struct stat st {};
                if (readlink(fd.c_str(), target, sizeof(target) - 1) > 0 &&
                    std::strncmp(target, "/sim/big/out/", 13) == 0 && stat(fd.c_str(), &st) == 0 &&
                    st.st_size > (1 << 20)) {
                    underWay = true;
                }
            }
            closedir(directory);
            if (underWay) {
                return true;
            }
        }
        return false;
    }
};

// Whatever ends the tool, even SIGKILL, no partial package is left under a
// name of its own, and the package it would have replaced stays.
TEST_P(InterruptTest, LeavesNoPartialPackage) {
    SparseFile("/sim/big/rootfs", uint64_t{1} << 30);
    ASSERT_EQ(mkdir("/sim/big/out", 0755), 0);
    for (const bool replacing : {false, true}) {
        if (replacing) {
            WriteFile("/sim/big/out/ud1", "previous package");
        }
        const pid_t pid = StartTool(
            {kTool, "-q", "create", "/sim/big/out/ud1", "--file", "rootfs=/sim/big/rootfs"});
        ASSERT_TRUE(PackageUnderWay(pid));
        EndBySignal(pid);
        if (replacing) {
            EXPECT_EQ(AllEntries("/sim/big/out"), std::vector<std::string>{"ud1"});
            EXPECT_EQ(ReadFile("/sim/big/out/ud1"), "previous package");
        } else {
            EXPECT_TRUE(AllEntries("/sim/big/out").empty());
        }
    }
}

// Whatever ends an extraction, the destination it would have replaced stays
// whole and nothing is left beside it.
TEST_P(InterruptTest, LeavesTheOldDestinationOfAnExtraction) {
    SparseFile("/sim/big/rootfs", uint64_t{1} << 29);
    ASSERT_EQ(RunTool({"-q", "create", "/sim/big/ud1", "--file", "rootfs=/sim/big/rootfs"}).status,
              0);
    ASSERT_EQ(mkdir("/sim/big/out", 0755), 0);
    WriteFile("/sim/big/out/rootfs", "previous rootfs");
    const pid_t pid =
        StartTool({kTool, "-q", "extract", "/sim/big/ud1", "0", "/sim/big/out/rootfs"});
    ASSERT_TRUE(PackageUnderWay(pid));
    EndBySignal(pid);
    EXPECT_EQ(AllEntries("/sim/big/out"), std::vector<std::string>{"rootfs"});
    EXPECT_EQ(ReadFile("/sim/big/out/rootfs"), "previous rootfs");
}

INSTANTIATE_TEST_SUITE_P(PackTool, InterruptTest, testing::ValuesIn(kInterruptCases),
                         simtest::CaseName());

std::string KeyIdInTrailer(const std::string& bytes);

// Signing: keys made by the tool in this router's /tmp, packages signed at
// creation or afterwards, and verify and info with and without keys.
class SigningTest : public PackToolTest {
protected:
    void SetUp() override {
        PackToolTest::SetUp();
        for (const char* name : {"release", "other"}) {
            const std::string base = std::string("/tmp/keys/") + name;
            ASSERT_EQ(mkdir("/tmp/keys", 0700) == 0 || errno == EEXIST, true);
            const Result made = RunTool({"keygen", base + ".key", base + ".pub"});
            ASSERT_EQ(made.status, 0) << made.err;
        }
    }
    std::string Id(const std::string& name) {
        std::vector<vexo::upgradeFile::signature::PublicKey> keys;
        std::string error;
        EXPECT_TRUE(vexo::upgradePack::ReadPublicKeys("/tmp/keys/" + name + ".pub", keys, error));
        return vexo::upgradeFile::signature::Hex(vexo::upgradeFile::signature::KeyIdOf(keys.at(0)));
    }
};

TEST_F(SigningTest, KeygenMakesAPrivateKeyOnlyItsOwnerReadsAndNeverOverwrites) {
    struct stat st {};
    ASSERT_EQ(stat("/tmp/keys/release.key", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_THAT(ReadFile("/tmp/keys/release.key"), StartsWith("-----BEGIN PRIVATE KEY-----\n"));
    EXPECT_THAT(ReadFile("/tmp/keys/release.pub"), StartsWith("-----BEGIN PUBLIC KEY-----\n"));
    const std::string before = ReadFile("/tmp/keys/release.key");
    for (const auto& pair :
         std::vector<std::vector<std::string>>{{"/tmp/keys/release.key", "/tmp/keys/new.pub"},
                                               {"/tmp/keys/new.key", "/tmp/keys/release.pub"}}) {
        const Result again = RunTool({"keygen", pair[0], pair[1]});
        EXPECT_EQ(again.status, 1);
        EXPECT_THAT(again.err, HasSubstr("exists; a key is never overwritten"));
    }
    EXPECT_EQ(ReadFile("/tmp/keys/release.key"), before);
    EXPECT_FALSE(PathExists("/tmp/keys/new.key"));
    EXPECT_FALSE(PathExists("/tmp/keys/new.pub"));
}

// Either both halves of a key pair are there or neither: a private key is
// never left without its public half, nor in a file of another name.
struct KeygenFailureCase {
    const char* name;
    std::string privatePath;
    std::string publicPath;
    std::string error;
};

// One byte longer than a name can be: writing the file works, naming it not.
const std::string kTooLong = "/tmp/keys/" + std::string(256, 'k');

const KeygenFailureCase kKeygenFailureCases[] = {
    {"PrivateCannotBeNamed", kTooLong, "/tmp/keys/new.pub",
     "upgrade-pack: cannot create " + kTooLong + ": error: File name too long"},
    {"PublicCannotBeNamed", "/tmp/keys/new.key", kTooLong,
     "upgrade-pack: cannot create " + kTooLong + ": error: File name too long"},
    {"OneFileForBoth", "/tmp/keys/new.key", "/tmp/keys/../keys/new.key",
     "upgrade-pack: the private and the public key need two files"},
    {"FolderMissing", "/tmp/none/new.key", "/tmp/keys/new.pub",
     "upgrade-pack: cannot create /tmp/none/new.key: error: No such file or directory"},
};

class KeygenFailureTest : public SigningTest,
                          public testing::WithParamInterface<KeygenFailureCase> {};

TEST_P(KeygenFailureTest, LeavesNeitherHalf) {
    const std::vector<std::string> before = AllEntries("/tmp/keys");
    const Result made = RunTool({"keygen", GetParam().privatePath, GetParam().publicPath});
    EXPECT_EQ(made.status, 1);
    EXPECT_EQ(made.err, GetParam().error + "\n");
    EXPECT_EQ(AllEntries("/tmp/keys"), before);
}

INSTANTIATE_TEST_SUITE_P(PackTool, KeygenFailureTest, testing::ValuesIn(kKeygenFailureCases),
                         simtest::CaseName());

TEST_F(SigningTest, SignedPackagesVerifyWithTheirKeyOnly) {
    ASSERT_EQ(CreateRouterPackage().status, 0);
    const std::string unsigned_ = ReadFile(kPackage);
    const Result signing = RunTool({"-q", "sign", kPackage, "--key", "/tmp/keys/release.key"});
    ASSERT_EQ(signing.status, 0) << signing.err;
    // Trailer format 2 by default, with security counter 0.
    const std::string signed_ = ReadFile(kPackage);
    ASSERT_EQ(signed_.size(), unsigned_.size() + 92);
    EXPECT_EQ(signed_.substr(0, unsigned_.size()), unsigned_) << "the package itself is unchanged";
    EXPECT_EQ(signed_.substr(unsigned_.size(), 12), std::string("VXPKGSIG\0\2\0\1", 12));
    EXPECT_EQ(KeyIdInTrailer(signed_), Id("release"));
    EXPECT_EQ(signed_.substr(unsigned_.size() + 20, 8), std::string(8, '\0'));

    // A router that knows nothing of signatures reads the same package.
    EXPECT_EQ(RunTool({"-q", "verify", "--format-only", kPackage}).status, 0);
    EXPECT_EQ(RunTool({"-q", "verify", "--format-only", "--key", "/tmp/keys/release.pub", kPackage})
                  .status,
              0);
    // Two keys, the second the signer's.
    EXPECT_EQ(RunTool({"-q", "verify", "--format-only", "--key", "/tmp/keys/other.pub", "--key",
                       "/tmp/keys/release.pub", kPackage})
                  .status,
              0);
    const Result other =
        RunTool({"-q", "verify", "--format-only", "--key", "/tmp/keys/other.pub", kPackage});
    EXPECT_EQ(other.status, 1);
    EXPECT_EQ(other.err,
              "upgrade-pack: /tmp/work/udpackage: refused by the router's signature rule: unknown "
              "key " +
                  Id("release") + "\n");

    // Signing again replaces the trailer, of either format: the other key's
    // signature in format 1 now, then in format 2 with a counter.
    ASSERT_EQ(
        RunTool({"-q", "sign", kPackage, "--key", "/tmp/keys/other.key", "--trailer-format", "1"})
            .status,
        0);
    const std::string format1 = ReadFile(kPackage);
    ASSERT_EQ(format1.size(), unsigned_.size() + 84);
    EXPECT_EQ(format1.substr(unsigned_.size(), 12), std::string("VXPKGSIG\0\1\0\1", 12));
    EXPECT_EQ(KeyIdInTrailer(format1), Id("other"));
    EXPECT_EQ(
        RunTool({"-q", "verify", "--format-only", "--key", "/tmp/keys/other.pub", kPackage}).status,
        0);
    ASSERT_EQ(RunTool({"-q", "sign", "--security-counter", "0x1F", kPackage, "--key",
                       "/tmp/keys/other.key"})
                  .status,
              0);
    const std::string counted = ReadFile(kPackage);
    ASSERT_EQ(counted.size(), signed_.size());
    EXPECT_EQ(counted.substr(unsigned_.size() + 20, 8), std::string("\0\0\0\0\0\0\0\x1f", 8));
    EXPECT_EQ(
        RunTool({"-q", "verify", "--format-only", "--key", "/tmp/keys/other.pub", kPackage}).status,
        0);
    EXPECT_EQ(RunTool({"-q", "verify", "--format-only", "--key", "/tmp/keys/release.pub", kPackage})
                  .status,
              1);
}

// The key id of the trailer that ends bytes, of either format.
std::string KeyIdInTrailer(const std::string& bytes) {
    const size_t size = bytes[bytes.size() - 92 + 9] == 2 ? 92 : 84;
    return vexo::upgradeFile::signature::Hex(
        reinterpret_cast<const uint8_t*>(bytes.data()) + bytes.size() - size + 12, 8);
}

struct VerifyCase {
    const char* name;
    std::function<void(std::string&)> damage;
    int status;
    const char* rule;                    // by which the router refuses it
    std::string error;                   // the reason on standard error, with -q
    std::vector<std::string> options{};  // verify's further options
};

const VerifyCase kVerifyCases[] = {
    {"Intact", nullptr, 0, "", ""},
    {"SignatureBitFlipped", [](std::string& b) { b[b.size() - 1] ^= 0x04; }, 1, "signature",
     "signature does not match\n"},
    {"TrailerCutShort", [](std::string& b) { b.resize(b.size() - 10); }, 1, "signature",
     "not signed\n"},
    {"BytesAfterTheTrailer", [](std::string& b) { b += "x"; }, 1, "signature", "not signed\n"},
    {"NoTrailer", [](std::string& b) { b.resize(b.size() - 92); }, 1, "signature", "not signed\n"},
    {"ContentByteFlipped", [](std::string& b) { b[1765 + 3] ^= 0x01; }, 1, "format",
     "Inner header MD5 check failed\n"},
    {"UnknownVersion", [](std::string& b) { b[b.size() - 92 + 9] = 3; }, 1, "signature",
     "not signed\n"},
    {"CounterByteFlipped", [](std::string& b) { b[b.size() - 92 + 27] ^= 0x01; }, 1, "signature",
     "signature does not match\n"},
    // The counter is the signature's: the format alone includes it.
    {"BelowTheRoutersCounter",
     nullptr,
     1,
     "counter",
     "security counter 0 is below the router's 1\n",
     {"--min-security-counter", "1"}},
};

class VerifyTest : public SigningTest, public testing::WithParamInterface<VerifyCase> {};

TEST_P(VerifyTest, ExitsZeroOnlyForAPackageTheKeySigned) {
    ASSERT_EQ(
        RunTool({"-q", "create", kPackage, "--file", "kernel=/tmp/work/kernel", "--file",
                 "rootfs=/tmp/work/rootfs", "--file", "empty=/tmp/work/empty", "--file",
                 "fs-validator=/tmp/work/fs-validator", "--file",
                 "filesystem.db=/tmp/work/filesystem.db", "--sign-key", "/tmp/keys/release.key"})
            .status,
        0);
    if (GetParam().damage) {
        std::string bytes = ReadFile(kPackage);
        GetParam().damage(bytes);
        WriteFile(kPackage, bytes);
    }
    const Result verify =
        RunTool(With({"-q", "verify", "--format-only", "--key", "/tmp/keys/release.pub", kPackage},
                     GetParam().options));
    EXPECT_EQ(verify.status, GetParam().status);
    EXPECT_EQ(verify.err, GetParam().error.empty()
                              ? ""
                              : std::string("upgrade-pack: /tmp/work/udpackage: refused by the "
                                            "router's ") +
                                    GetParam().rule + " rule: " + GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(PackTool, VerifyTest, testing::ValuesIn(kVerifyCases),
                         simtest::CaseName());

TEST_F(SigningTest, SignRefusesWhatItCannotSignAndLeavesThePackage) {
    ASSERT_EQ(CreateRouterPackage().status, 0);
    const std::string padded = ReadFile(kPackage) + std::string(100, '\0');
    WriteFile(kPackage, padded);
    const Result junk = RunTool({"-q", "sign", kPackage, "--key", "/tmp/keys/release.key"});
    EXPECT_EQ(junk.status, 1);
    EXPECT_THAT(junk.err, HasSubstr("bytes follow the package's end at byte 4910"));
    EXPECT_EQ(ReadFile(kPackage), padded);

    ASSERT_EQ(CreateRouterPackage().status, 0);
    Damage(30);
    const Result invalid = RunTool({"-q", "sign", kPackage, "--key", "/tmp/keys/release.key"});
    EXPECT_EQ(invalid.status, 1);
    EXPECT_EQ(
        invalid.err,
        "upgrade-pack: /tmp/work/udpackage: Unable to parse header: Header MD5 check failed\n");

    ASSERT_EQ(CreateRouterPackage().status, 0);
    ASSERT_EQ(chmod("/tmp/keys/release.key", 0640), 0);
    const Result loose = RunTool({"-q", "sign", kPackage, "--key", "/tmp/keys/release.key"});
    EXPECT_EQ(loose.status, 1);
    EXPECT_EQ(loose.err,
              "upgrade-pack: /tmp/keys/release.key is open to group or others "
              "(mode 0640); a private key must be 0600\n");
    // A public key, whatever its mode, is named as the wrong half.
    const std::string wrongHalf =
        "upgrade-pack: /tmp/keys/release.pub is a public key; sign with the private key of its "
        "pair (keygen's PRIVATE, 0600)\n";
    for (const mode_t mode : {mode_t{0644}, mode_t{0600}}) {
        ASSERT_EQ(chmod("/tmp/keys/release.pub", mode), 0);
        const Result publicKey =
            RunTool({"-q", "sign", kPackage, "--key", "/tmp/keys/release.pub"});
        EXPECT_EQ(publicKey.status, 1);
        EXPECT_EQ(publicKey.err, wrongHalf) << std::oct << mode;
    }
    const Result creating =
        RunTool({"-q", "create", "/tmp/work/signed", "--file", "kernel=/tmp/work/kernel",
                 "--sign-key", "/tmp/keys/release.pub"});
    EXPECT_EQ(creating.status, 1);
    EXPECT_EQ(creating.err, wrongHalf);
    EXPECT_EQ(AllEntries("/tmp/work").size(), 6u) << "nothing left beside";
}

// sign and verify --format-only say on standard output what they did; -q
// keeps them silent. Each step runs aloud, then again with -q.
TEST_F(SigningTest, SignAndVerifySayWhatTheyDidUnlessQuiet) {
    ASSERT_EQ(CreateRouterPackage().status, 0);
    const std::string package = kPackage;
    const std::string release = Id("release");
    const std::string other = Id("other");
    const std::vector<std::pair<std::vector<std::string>, std::string>> steps = {
        {{"sign", kPackage, "--key", "/tmp/keys/release.key", "--security-counter", "3"},
         package + ": signed by key " + release + ", security counter 3 (trailer format 2)"},
        {{"sign", kPackage, "--key", "/tmp/keys/other.key", "--trailer-format", "1"},
         package + ": signed by key " + other +
             " (trailer format 1, which carries no security counter), replacing its signature "
             "by key " +
             release},
        {{"verify", "--format-only", kPackage}, package + ": passes the router's format rule"},
        {{"verify", "--format-only", "--key", "/tmp/keys/other.pub", kPackage},
         package + ": passes the router's format and signature rules: signed by key " + other +
             ", security counter 0 (trailer format 1)"},
        {{"sign", kPackage, "--key", "/tmp/keys/release.key", "--security-counter", "3"},
         package + ": signed by key " + release +
             ", security counter 3 (trailer format 2), replacing its signature by key " + other},
        {{"verify", "--format-only", "--key", "/tmp/keys/release.pub", "--min-security-counter",
          "2", kPackage},
         package + ": passes the router's format, signature and counter rules: signed by key " +
             release + ", security counter 3 (trailer format 2)"},
    };
    for (const auto& [args, said] : steps) {
        const Result aloud = RunTool(args);
        EXPECT_EQ(aloud.status, 0) << aloud.err;
        EXPECT_EQ(aloud.out, said + "\n");
        const Result quiet = RunTool(With({"-q"}, args));
        EXPECT_EQ(quiet.status, 0) << quiet.err;
        EXPECT_EQ(quiet.out, "") << args[0];
        EXPECT_EQ(quiet.err, "") << args[0];
    }
}

// Runs the tool with standard error on a pseudo-terminal of the router's and
// standard output in /tmp/tool.out; err is what the terminal showed, its
// line ends as the program wrote them.
Result RunToolOnTerminal(const std::vector<std::string>& args) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master, 0);
    EXPECT_EQ(grantpt(master), 0);
    EXPECT_EQ(unlockpt(master), 0);
    const std::string terminal = ptsname(master);
    const pid_t pid = SpawnTool(args, "/tmp/tool.out", terminal.c_str(), O_RDWR | O_NOCTTY);
    if (pid == 0) {
        close(master);
        return {-1, "", ""};
    }
    // Read as it comes, so that a full terminal never holds the tool.
    std::string shown;
    int status = 0;
    bool ended = false;
    const double deadline = simtest::RealSeconds() + 60;
    while (simtest::RealSeconds() < deadline) {
        pollfd ready{master, POLLIN, 0};
        if (poll(&ready, 1, 10) > 0 && (ready.revents & POLLIN) != 0) {
            char chunk[4096];
            const ssize_t n = read(master, chunk, sizeof(chunk));
            if (n > 0) {
                shown.append(chunk, static_cast<size_t>(n));
                continue;
            }
        }
        if (ended) {
            break;
        }
        ended = waitpid(pid, &status, WNOHANG) == pid;
    }
    EXPECT_TRUE(ended) << "the tool was still running after 60 s";
    close(master);
    // The terminal turns each line feed into a carriage return and a line feed.
    for (size_t at = shown.find("\r\n"); at != std::string::npos; at = shown.find("\r\n", at)) {
        shown.erase(at, 1);
    }
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadFile("/tmp/tool.out"), shown};
}

// On a terminal, long work shows one line that says how far it has come and
// is cleared before anything else is written: never with -q, never on
// standard output, never for a small package, and nothing when standard
// error is no terminal.
TEST_F(SigningTest, LongWorkShowsItsProgressOnATerminalOnly) {
    SparseFile("/tmp/work/rootfs", 21u << 20);
    const std::string big = "/sim/big/ud1";
    const std::vector<std::string> create = {"create", big,
                                             "--file", "kernel=/tmp/work/kernel",
                                             "--file", "rootfs=/tmp/work/rootfs",
                                             "--file", "empty=/tmp/work/empty",
                                             "--file", "fs-validator=/tmp/work/fs-validator",
                                             "--file", "filesystem.db=/tmp/work/filesystem.db"};
    struct Step {
        std::vector<std::string> args;
        std::string shown;  // the line's text before the percentage
        std::string out;    // the start of standard output
    };
    const Step steps[] = {
        {create, "upgrade-pack: writing " + big + ": ", ""},
        {{"sign", big, "--key", "/tmp/keys/release.key"},
         "upgrade-pack: signing " + big + ": ",
         big + ": signed by key " + Id("release")},
        {{"verify", "--key", "/tmp/keys/release.pub", big},
         "upgrade-pack: verifying " + big + ": ",
         big + ": accepted by the router: "},
        {{"extract", big, "1", "/sim/big/rootfs"},
         "upgrade-pack: extracting inner file 1 of " + big + ": ",
         ""},
    };
    for (const Step& step : steps) {
        const Result shown = RunToolOnTerminal(step.args);
        ASSERT_EQ(shown.status, 0) << shown.err;
        EXPECT_THAT(shown.out, StartsWith(step.out));
        EXPECT_EQ(shown.out.find('\r'), std::string::npos) << "standard output: " << shown.out;
        const size_t first = shown.err.find("\r" + step.shown);
        ASSERT_NE(first, std::string::npos) << step.args[0] << ": " << shown.err;
        EXPECT_THAT(shown.err, testing::HasSubstr(step.shown + "50%\033[K"));
        // Every line the reader logs comes whole before the progress line,
        // and nothing is written over it.
        EXPECT_TRUE(first == 0 || shown.err[first - 1] == '\n') << shown.err;
        EXPECT_EQ(shown.err.find('\n', first), std::string::npos) << shown.err;
        EXPECT_THAT(shown.err, testing::EndsWith("\r\033[K")) << step.args[0];

        const Result quiet = RunToolOnTerminal(With({"-q"}, step.args));
        EXPECT_EQ(quiet.status, 0) << quiet.err;
        EXPECT_EQ(quiet.err, "") << step.args[0] << " -q";
        const Result file = RunTool(step.args);
        EXPECT_EQ(file.status, 0) << file.err;
        EXPECT_EQ(file.err.find('\r'), std::string::npos) << step.args[0] << ": " << file.err;
    }
    // A refusal is written once the line is cleared.
    const Result refused = RunToolOnTerminal({"verify", "--key", "/tmp/keys/other.pub", big});
    EXPECT_EQ(refused.status, 1);
    EXPECT_THAT(refused.err, testing::EndsWith("\r\033[Kupgrade-pack: " + big +
                                               ": refused by the router's signature rule: "
                                               "unknown key " +
                                               Id("release") + "\n"));
    // A small package's work is done before a line would help, and info
    // --json on a terminal holds nothing but the document.
    ASSERT_EQ(CreateRouterPackage().status, 0);
    EXPECT_EQ(RunToolOnTerminal({"-q", "verify", "--format-only", kPackage}).err, "");
    const Result json = RunToolOnTerminal({"-q", "info", "--json", big});
    EXPECT_EQ(json.err, "");
    EXPECT_THAT(json.out, StartsWith("{\n  \"file\": "));
}

// The line of info's listing that shows the signature, or "" when none does.
std::string SignatureLineOf(const Result& info) {
    for (const std::string& line : simtest::Lines(info.out)) {
        if (line.rfind("signature: ", 0) == 0) {
            return line;
        }
    }
    return "";
}

TEST_F(SigningTest, InfoShowsTheSignatureOnlyWhereThereIsOne) {
    ASSERT_EQ(CreateRouterPackage().status, 0);
    const Result plain = RunTool({"-q", "info", kPackage});
    EXPECT_EQ(simtest::Lines(plain.out).size(), 17u);
    EXPECT_EQ(SignatureLineOf(plain), "");
    const Result unsignedInfo = RunTool({"-q", "info", "--key", "/tmp/keys/release.pub", kPackage});
    EXPECT_EQ(SignatureLineOf(unsignedInfo), "signature: not signed");

    ASSERT_EQ(RunTool({"-q", "sign", kPackage, "--key", "/tmp/keys/release.key",
                       "--security-counter", "12"})
                  .status,
              0);
    const std::string id = Id("release");
    EXPECT_EQ(SignatureLineOf(RunTool({"-q", "info", kPackage})),
              "signature: key " + id +
                  ", security counter 12 (trailer format 2), not checked (give --key PUBLIC)");
    EXPECT_EQ(SignatureLineOf(RunTool({"info", "--key", "/tmp/keys/release.pub", "-q", kPackage})),
              "signature: signed by key " + id + ", security counter 12 (trailer format 2)");
    EXPECT_EQ(SignatureLineOf(RunTool({"-q", "info", "--key", "/tmp/keys/other.pub", kPackage})),
              "signature: unknown key " + id);
}

TEST_F(SigningTest, InfoJsonGivesHeaderInnerFilesAndSignature) {
    ASSERT_EQ(CreateRouterPackage().status, 0);
    ASSERT_EQ(RunTool({"-q", "sign", kPackage, "--key", "/tmp/keys/release.key",
                       "--security-counter", "18446744073709551615"})
                  .status,
              0);
    const std::string signedTooSmall =
        "5002 bytes; the router takes only an upload larger than 20971520 bytes (20 MiB)";
    const Result json =
        RunTool({"-q", "info", "--json", "--key", "/tmp/keys/release.pub", kPackage});
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_THAT(json.out, StartsWith("{\n  \"file\": \"/tmp/work/udpackage\",\n  \"valid\": true,\n"
                                     "  \"error\": null,\n  \"header\": {\"version\": 258, "
                                     "\"upgradeName\": \"K7 firmware\", "));
    EXPECT_THAT(json.out, HasSubstr("\"fileSize\": 4142, \"headerMd5\": \""));
    EXPECT_THAT(json.out, HasSubstr("{\"index\": 4, \"name\": \"filesystem.db\", \"size\": 3000, "
                                    "\"offset\": 1910, \"extraValue1\": 0, \"extraValue2\": 0, "
                                    "\"md5\": \""));
    EXPECT_THAT(json.out, testing::EndsWith("\"meaningfulLength\": 4910,\n  \"room\": "
                                            "{\"ramDisk\": 5002, \"workingPlace\": 3017},\n  "
                                            "\"signature\": "
                                            "{\"state\": \"verified\", \"keyId\": \"" +
                                            Id("release") +
                                            "\", \"format\": 2, \"securityCounter\": "
                                            "18446744073709551615},\n  \"router\": "
                                            "{\"accepts\": false, "
                                            "\"refusals\": [{\"rule\": \"size\", \"reason\": \"" +
                                            signedTooSmall + "\"}]}\n}\n"));

    Damage(1765 + 3);
    const Result broken = RunTool({"-q", "info", "--json", kPackage});
    EXPECT_EQ(broken.status, 1);
    EXPECT_THAT(broken.out, HasSubstr("\"valid\": false,\n  \"error\": \"Inner header MD5 check "
                                      "failed\",\n"));
    EXPECT_THAT(
        broken.out,
        HasSubstr("{\"index\": 3, \"digest\": \"Inner header MD5 check "
                  "failed\"}\n  ],\n  \"meaningfulLength\": null,\n  "
                  "\"room\": null,\n  \"signature\": {\"state\": \"not signed\", \"keyId\": "
                  "null, \"format\": null, \"securityCounter\": null},\n  "
                  "\"router\": {\"accepts\": false, \"refusals\": "
                  "[{\"rule\": \"size\", \"reason\": \"" +
                  signedTooSmall +
                  "\"}, {\"rule\": \"format\", \"reason\": \"Inner header MD5 "
                  "check failed\"}]}\n}\n"));
}

// What the folders a command works in hold: each name with its kind, and a
// regular file's bytes or a link's target, so that any write shows.
std::vector<std::string> Snapshot() {
    std::vector<std::string> entries;
    for (const char* folder : {"/tmp/work", "/tmp/keys", "/tmp/out"}) {
        std::vector<std::string> names = AllEntries(folder);
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
            const std::string path = std::string(folder) + "/" + name;
            struct stat st {};
            EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
            std::string entry = path + " " + std::to_string(st.st_mode) + " ";
            if (S_ISREG(st.st_mode)) {
                entry += ReadFile(path);
            } else if (S_ISLNK(st.st_mode)) {
                char target[256] = {};
                EXPECT_GT(readlink(path.c_str(), target, sizeof(target) - 1), 0);
                entry += target;
            }
            entries.push_back(entry);
        }
    }
    return entries;
}

// An output that is one of the command's inputs, or that is not a regular
// file or a new name, is refused before anything is written.
struct OutputCase {
    const char* name;
    std::function<void()> lay;
    std::vector<std::string> args;
    std::string error;
};

const std::string kNotInput = "; an output never replaces an input";
const std::string kOnlyRegular = "; output goes only onto a regular file or a new name";

const OutputCase kOutputCases[] = {
    {"ExtractOntoThePackage",
     [] {},
     {"extract", kPackage, "1", kPackage},
     "/tmp/work/udpackage is also the package" + kNotInput},
    {"ExtractOntoAHardLinkOfThePackage",
     [] { ASSERT_EQ(link(kPackage, "/tmp/work/hard"), 0); },
     {"extract", kPackage, "1", "/tmp/work/hard"},
     "/tmp/work/hard is also the package (/tmp/work/udpackage)" + kNotInput},
    {"ExtractOntoALinkToThePackage",
     [] { ASSERT_EQ(symlink(kPackage, "/tmp/work/soft"), 0); },
     {"extract", kPackage, "1", "/tmp/work/soft"},
     "/tmp/work/soft is also the package (/tmp/work/udpackage)" + kNotInput},
    {"ExtractFromALinkOntoThePackage",
     [] { ASSERT_EQ(symlink(kPackage, "/tmp/work/soft"), 0); },
     {"extract", "/tmp/work/soft", "1", kPackage},
     "/tmp/work/udpackage is also the package (/tmp/work/soft)" + kNotInput},
    {"CreateOntoItsSigningKey",
     [] {},
     {"create", "/tmp/keys/release.key", "--file", "kernel=/tmp/work/kernel", "--sign-key",
      "/tmp/keys/release.key"},
     "/tmp/keys/release.key is also the signing key" + kNotInput},
    {"CreateOntoItsContent",
     [] {},
     {"create", "/tmp/work/rootfs", "--file", "kernel=/tmp/work/kernel", "--file",
      "rootfs=/tmp/work/rootfs"},
     "/tmp/work/rootfs is also inner file 1 (rootfs)" + kNotInput},
    {"SignWithThePackageAsKey",
     [] {},
     {"sign", kPackage, "--key", kPackage},
     "/tmp/work/udpackage is also the signing key" + kNotInput},
    {"CreateOntoAFifo",
     [] { ASSERT_EQ(mkfifo("/tmp/out/node", 0666), 0); },
     {"create", "/tmp/out/node", "--file", "kernel=/tmp/work/kernel"},
     "/tmp/out/node is a FIFO" + kOnlyRegular},
    {"CreateOntoASocket",
     [] { simtest::BindSocket("/tmp/out/node"); },
     {"create", "/tmp/out/node", "--file", "kernel=/tmp/work/kernel"},
     "/tmp/out/node is a socket" + kOnlyRegular},
    {"CreateOntoADevice",
     [] {},
     {"create", "/dev/null", "--file", "kernel=/tmp/work/kernel"},
     "/dev/null is a character device" + kOnlyRegular},
    {"ExtractOntoAFolder",
     [] {},
     {"extract", kPackage, "1", "/tmp/out"},
     "/tmp/out is a directory" + kOnlyRegular},
    {"ExtractOntoALinkToAFifo",
     [] {
         ASSERT_EQ(mkfifo("/tmp/out/node", 0666), 0);
         ASSERT_EQ(symlink("/tmp/out/node", "/tmp/out/link"), 0);
     },
     {"extract", kPackage, "1", "/tmp/out/link"},
     "/tmp/out/link is a symbolic link to a FIFO" + kOnlyRegular},
    {"CreateOntoALinkToNothing",
     [] { ASSERT_EQ(symlink("/tmp/out/none", "/tmp/out/link"), 0); },
     {"create", "/tmp/out/link", "--file", "kernel=/tmp/work/kernel"},
     "/tmp/out/link is a symbolic link to a file that does not exist" + kOnlyRegular},
};

class OutputTest : public SigningTest, public testing::WithParamInterface<OutputCase> {};

TEST_P(OutputTest, IsRefusedBeforeAnythingIsWritten) {
    ASSERT_EQ(CreateRouterPackage().status, 0);
    ASSERT_EQ(mkdir("/tmp/out", 0755), 0);
    GetParam().lay();
    const std::vector<std::string> before = Snapshot();
    const Result result = RunTool(With({"-q"}, GetParam().args));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "upgrade-pack: " + GetParam().error + "\n");
    EXPECT_EQ(Snapshot(), before);
    struct stat st {};
    EXPECT_TRUE(stat("/dev/null", &st) == 0 && S_ISCHR(st.st_mode));
}

INSTANTIATE_TEST_SUITE_P(PackTool, OutputTest, testing::ValuesIn(kOutputCases),
                         simtest::CaseName());

// An output named by a symbolic link is written where the link leads; the
// link stays as it was.
struct ThroughLinkCase {
    const char* name;
    std::vector<std::string> args;  // the output is /tmp/out/link
    std::function<void(const std::string& written)> check;
};

const ThroughLinkCase kThroughLinkCases[] = {
    {"Create",
     {"create", "/tmp/out/link", "--file", "kernel=/tmp/work/kernel"},
     [](const std::string&) {
         EXPECT_EQ(RunTool({"-q", "verify", "--format-only", "/tmp/out/file"}).status, 0);
     }},
    {"Extract",
     {"extract", kPackage, "0", "/tmp/out/link"},
     [](const std::string& written) { EXPECT_EQ(written, ReadFile("/tmp/work/kernel")); }},
    {"Sign",
     {"sign", "/tmp/out/link", "--key", "/tmp/keys/release.key"},
     [](const std::string& written) {
         EXPECT_EQ(written.substr(0, 4910), ReadFile(kPackage));
         EXPECT_EQ(RunTool({"-q", "verify", "--format-only", "--key", "/tmp/keys/release.pub",
                            "/tmp/out/file"})
                       .status,
                   0);
     }},
};

class ThroughLinkTest : public SigningTest, public testing::WithParamInterface<ThroughLinkCase> {};

TEST_P(ThroughLinkTest, WritesTheFileTheLinkNamesAndKeepsTheLink) {
    ASSERT_EQ(CreateRouterPackage().status, 0);
    ASSERT_EQ(mkdir("/tmp/out", 0755), 0);
    WriteFile("/tmp/out/file", ReadFile(kPackage));
    ASSERT_EQ(symlink("file", "/tmp/out/link"), 0);
    const Result result = RunTool(With({"-q"}, GetParam().args));
    ASSERT_EQ(result.status, 0) << result.err;
    char target[64] = {};
    EXPECT_EQ(readlink("/tmp/out/link", target, sizeof(target) - 1), 4);
    EXPECT_STREQ(target, "file");
    EXPECT_EQ(AllEntries("/tmp/out").size(), 2u) << "nothing left beside";
    GetParam().check(ReadFile("/tmp/out/file"));
}

INSTANTIATE_TEST_SUITE_P(PackTool, ThroughLinkTest, testing::ValuesIn(kThroughLinkCases),
                         simtest::CaseName());

// info --json prints one JSON document whatever fails, so that a pipeline
// reads the failure where it reads the package.
struct JsonFailureCase {
    const char* name;
    std::function<void()> lay;
    std::vector<std::string> keys;
    std::string error;
    bool headerShown;
};

const JsonFailureCase kJsonFailureCases[] = {
    {"MissingPackage",
     [] { ASSERT_EQ(unlink(kPackage), 0); },
     {},
     "cannot read /tmp/work/udpackage: error: No such file or directory",
     false},
    {"PackageIsAFifo",
     [] {
         ASSERT_EQ(unlink(kPackage), 0);
         ASSERT_EQ(mkfifo(kPackage, 0644), 0);
     },
     {},
     "/tmp/work/udpackage is a FIFO, not a regular file",
     false},
    {"MissingKeyFile",
     [] {},
     {"/tmp/keys/none.pub"},
     "/tmp/keys/none.pub: no such file; name a PEM file of the Ed25519 public keys that sign "
     "upgrade packages",
     false},
    {"KeyFileWithoutKey",
     [] { WriteFile("/tmp/keys/none.pem", "# the keys go here\n"); },
     {"/tmp/keys/none.pem"},
     "/tmp/keys/none.pem: holds no public key",
     false},
    {"DamagedHeader",
     [] { Damage(30); },
     {},
     "Unable to parse header: Header MD5 check failed",
     false},
    {"BrokenChain",
     [] { Damage(1765 + 3); },
     {"/tmp/keys/release.pub"},
     "Inner header MD5 check failed",
     true},
};

class JsonFailureTest : public SigningTest, public testing::WithParamInterface<JsonFailureCase> {};

TEST_P(JsonFailureTest, IsOneDocumentWithTheError) {
    ASSERT_EQ(CreateRouterPackage().status, 0);
    GetParam().lay();
    std::vector<std::string> args = {"-q", "info", "--json"};
    for (const std::string& key : GetParam().keys) {
        args.insert(args.end(), {"--key", key});
    }
    args.push_back(kPackage);
    const Result json = RunTool(args);
    EXPECT_EQ(json.status, 1);
    EXPECT_EQ(json.err, "");
    EXPECT_THAT(json.out,
                StartsWith("{\n  \"file\": \"/tmp/work/udpackage\",\n  \"valid\": false,\n"
                           "  \"error\": \"" +
                           GetParam().error +
                           "\",\n  \"header\": " + (GetParam().headerShown ? "{" : "null,")));
    EXPECT_THAT(json.out, testing::EndsWith("\n}\n"));
    EXPECT_EQ(std::count(json.out.begin(), json.out.end(), '{'),
              std::count(json.out.begin(), json.out.end(), '}'));
}

INSTANTIATE_TEST_SUITE_P(PackTool, JsonFailureTest, testing::ValuesIn(kJsonFailureCases),
                         simtest::CaseName());

// verify applies the router's own rules by default, and info says what the
// router would do: an upload larger than 20 MiB as its search compares
// sizes, the format, the signature when keys are given, and inner files 3
// and 4 for the installer and its database.
struct RouterCase {
    const char* name;
    uint32_t innerFiles;     // the first of kernel, rootfs, manifest, fs-validator, filesystem.db
    uint64_t rootfsBytes;    // sparse
    uint64_t paddedTo;       // 0: nothing after the chain
    const char* signingKey;  // nullptr: unsigned
    bool withKey;            // verify and info --key release.pub
    std::vector<std::string> refusals;         // "rule: reason"; {key} is the signer's key id
    std::string accepted;                      // what verify and info show when none
    std::vector<std::string> signOptions{};    // create's, for the signature
    std::vector<std::string> routerCounter{};  // --min-security-counter N, with --key
};

// kernel 100, manifest 16, fs-validator 17 and filesystem.db 3000 bytes, and
// 6 headers of 128: a rootfs of 20967619 bytes makes exactly 20 MiB.
constexpr uint64_t k20MiBRootfs = 20967619;
const std::string kInstallerAndDatabase =
    "installer: inner file 3 \"fs-validator\"; database: inner file 4 \"filesystem.db\"";

const RouterCase kRouterCases[] = {
    {"ExactlyTwentyMiB",
     5,
     k20MiBRootfs,
     0,
     nullptr,
     false,
     {"size: 20971520 bytes; the router takes only an upload larger than 20971520 bytes (20 MiB)"},
     ""},
    {"OneByteMore",
     5,
     k20MiBRootfs + 1,
     0,
     nullptr,
     false,
     {},
     "20971521 bytes; " + kInstallerAndDatabase},
    // The router takes no upload of 2 GiB or more, whatever its lower 32 bits.
    {"PaddedPastTwoGiB",
     5,
     1025,
     (uint64_t{1} << 31) + 1,
     nullptr,
     false,
     {"size: 2147483649 bytes; the router takes only an upload smaller than 2147483648 bytes "
      "(2 GiB)"},
     ""},
    {"PaddedPastFourGiB",
     5,
     1025,
     (uint64_t{1} << 32) + (21u << 20),
     nullptr,
     false,
     {"size: 4316987392 bytes; the router takes only an upload smaller than 2147483648 bytes "
      "(2 GiB)"},
     ""},
    {"ThreeInnerFiles",
     3,
     1025,
     21u << 20,
     nullptr,
     false,
     {"installer: no inner file 3, which the router runs as its installer: the package ends "
      "after inner file 2",
      "database: no inner file 4, which the router hands its installer: the package ends after "
      "inner file 2"},
     ""},
    {"FourInnerFiles",
     4,
     1025,
     21u << 20,
     nullptr,
     false,
     {"database: no inner file 4, which the router hands its installer: the package ends after "
      "inner file 3"},
     ""},
    {"SignedByTheKey",
     5,
     21u << 20,
     0,
     "release",
     true,
     {},
     "22024089 bytes; " + kInstallerAndDatabase +
         "; signed by key {key}, security counter 0 (trailer format 2)"},
    {"SignedByAnotherKey", 5, 21u << 20, 0, "other", true, {"signature: unknown key {key}"}, ""},
    {"NotSigned", 5, 21u << 20, 0, nullptr, true, {"signature: not signed"}, ""},
    // A router that has installed a package of security counter 5 takes
    // one of 5 again, never one of a lower counter.
    {"CounterAtTheRoutersOwn",
     5,
     21u << 20,
     0,
     "release",
     true,
     {},
     "22024089 bytes; " + kInstallerAndDatabase +
         "; signed by key {key}, security counter 5 (trailer format 2)",
     {"--security-counter", "5"},
     {"--min-security-counter", "5"}},
    {"CounterBelowTheRoutersOwn",
     5,
     21u << 20,
     0,
     "release",
     true,
     {"counter: security counter 4 is below the router's 5"},
     "",
     {"--security-counter", "4"},
     {"--min-security-counter", "0x5"}},
    // A counter that no key vouches for is not looked at.
    {"CounterOfAnUnknownKey",
     5,
     21u << 20,
     0,
     "other",
     true,
     {"signature: unknown key {key}"},
     "",
     {"--security-counter", "9"},
     {"--min-security-counter", "5"}},
    {"Format1AtCounterZero",
     5,
     21u << 20,
     0,
     "release",
     true,
     {},
     "22024081 bytes; " + kInstallerAndDatabase +
         "; signed by key {key}, security counter 0 (trailer format 1)",
     {"--trailer-format", "1"}},
    {"Format1AboveCounterZero",
     5,
     21u << 20,
     0,
     "release",
     true,
     {"counter: security counter 0 is below the router's 1"},
     "",
     {"--trailer-format", "1"},
     {"--min-security-counter", "1"}},
};

class RouterRulesTest : public SigningTest, public testing::WithParamInterface<RouterCase> {
protected:
    // The expected text, with {key} the id of the case's signing key.
    std::string Expected(std::string text) {
        const size_t at = text.find("{key}");
        if (at != std::string::npos) {
            text.replace(at, 5, Id(GetParam().signingKey));
        }
        return text;
    }
};

TEST_P(RouterRulesTest, VerifyAndInfoSayWhatTheRouterDoes) {
    const RouterCase& c = GetParam();
    const char* names[] = {"kernel", "rootfs", "manifest", "fs-validator", "filesystem.db"};
    std::vector<std::string> create = {"-q", "create", "/sim/big/ud1"};
    for (uint32_t i = 0; i < c.innerFiles; ++i) {
        create.insert(create.end(), {"--file", names[i] + std::string("=/tmp/work/") + names[i]});
    }
    WriteFile("/tmp/work/manifest", Content(16, 4));
    SparseFile("/tmp/work/rootfs", c.rootfsBytes);
    if (c.signingKey != nullptr) {
        create.insert(create.end(),
                      {"--sign-key", "/tmp/keys/" + std::string(c.signingKey) + ".key"});
        create = With(create, c.signOptions);
    }
    ASSERT_EQ(RunTool(create).status, 0);
    if (c.paddedTo != 0) {
        ASSERT_EQ(truncate("/sim/big/ud1", static_cast<off_t>(c.paddedTo)), 0);
    }
    const std::vector<std::string> keys =
        c.withKey ? With({"--key", "/tmp/keys/release.pub"}, c.routerCounter)
                  : std::vector<std::string>{};

    const Result verify = RunTool(With(With({"-q", "verify"}, keys), {"/sim/big/ud1"}));
    const Result info = RunTool(With(With({"-q", "info"}, keys), {"/sim/big/ud1"}));
    std::string refusedByVerify;
    std::vector<std::string> infoRouterLines;
    for (const std::string& refusal : c.refusals) {
        const size_t colon = refusal.find(": ");
        const std::string rule = refusal.substr(0, colon);
        const std::string reason = Expected(refusal.substr(colon + 2));
        refusedByVerify += "upgrade-pack: /sim/big/ud1: refused by the router's " + rule +
                           " rule: " + reason + "\n";
        infoRouterLines.push_back("router: refused by its " + rule + " rule: " + reason);
    }
    if (c.refusals.empty()) {
        EXPECT_EQ(verify.status, 0) << verify.err;
        EXPECT_EQ(verify.out,
                  "/sim/big/ud1: accepted by the router: " + Expected(c.accepted) + "\n");
        infoRouterLines.push_back("router: accepted: " + Expected(c.accepted));
    } else {
        EXPECT_EQ(verify.status, 1);
        EXPECT_EQ(verify.out, "");
    }
    EXPECT_EQ(verify.err, refusedByVerify);
    // The format alone passes: the package is valid.
    EXPECT_EQ(RunTool({"-q", "verify", "--format-only", "/sim/big/ud1"}).status, 0);

    std::string jsonRouter = std::string("\"router\": {\"accepts\": ") +
                             (c.refusals.empty() ? "true" : "false") + ", \"refusals\": [";
    for (const std::string& refusal : c.refusals) {
        const size_t colon = refusal.find(": ");
        jsonRouter += (jsonRouter.back() == '[' ? "" : ", ") + std::string("{\"rule\": \"") +
                      refusal.substr(0, colon) + "\", \"reason\": \"" +
                      Expected(refusal.substr(colon + 2)) + "\"}";
    }
    const Result json = RunTool(With(With({"-q", "info", "--json"}, keys), {"/sim/big/ud1"}));
    EXPECT_THAT(json.out, testing::EndsWith(jsonRouter + "]}\n}\n"));
    // The room is known once the installer and the database are there.
    const bool both = c.innerFiles > 4;
    struct stat package {};
    ASSERT_EQ(stat("/sim/big/ud1", &package), 0);
    EXPECT_THAT(json.out,
                HasSubstr(both ? "\n  \"room\": {\"ramDisk\": " + std::to_string(package.st_size) +
                                     ", \"workingPlace\": 3017},\n"
                               : "\n  \"room\": null,\n"));
    EXPECT_EQ(info.out.find("\nroom: ") != std::string::npos, both) << info.out;

    EXPECT_EQ(info.status, 0) << info.err;
    const std::vector<std::string> lines = simtest::Lines(info.out);
    ASSERT_GE(lines.size(), infoRouterLines.size());
    EXPECT_EQ(std::vector<std::string>(lines.end() - static_cast<long>(infoRouterLines.size()),
                                       lines.end()),
              infoRouterLines);
}

INSTANTIATE_TEST_SUITE_P(PackTool, RouterRulesTest, testing::ValuesIn(kRouterCases),
                         simtest::CaseName());

// Text from a package is shown as text: an inner name with a line feed is
// one line of verify's, escaped.
TEST_F(PackToolTest, VerifyShowsInnerNamesAsText) {
    SparseFile("/tmp/work/rootfs", 21u << 20);
    ASSERT_EQ(RunTool({"-q", "create", "/sim/big/ud1", "--file", "kernel=/tmp/work/kernel",
                       "--file", "rootfs=/tmp/work/rootfs", "--file", "empty=/tmp/work/empty",
                       "--file", "fs\nvalidator=/tmp/work/fs-validator", "--file",
                       "filesystem.db\r=/tmp/work/filesystem.db"})
                  .status,
              0);
    const Result verify = RunTool({"-q", "verify", "/sim/big/ud1"});
    EXPECT_EQ(verify.status, 0) << verify.err;
    EXPECT_EQ(verify.out,
              "/sim/big/ud1: accepted by the router: 22023981 bytes; installer: inner file 3 "
              "\"fs\\x0avalidator\"; database: inner file 4 \"filesystem.db\\x0d\"\n");
}

// The exit statuses docs/packages.md gives: 0 success, 1 a failed command,
// 2 a usage error; each for every command.
struct ExitStatusCase {
    const char* name;
    std::vector<std::string> args;
    int status;
};

const ExitStatusCase kExitStatusCases[] = {
    {"CreateDone", {"create", "/tmp/work/new", "--file", "kernel=/tmp/work/kernel"}, 0},
    {"CreateFailed", {"create", "/tmp/work/new", "--file", "kernel=/tmp/work/none"}, 1},
    {"CreateNumberOutOfRange",
     {"create", "/tmp/work/new", "--header", "version=65536", "--file", "kernel=/tmp/work/kernel"},
     2},
    {"InfoDone", {"info", kPackage}, 0},
    {"InfoFailed", {"info", "/tmp/work/kernel"}, 1},
    {"InfoJsonFailed", {"info", "--json", "/tmp/work/none"}, 1},
    {"InfoUsage", {"info"}, 2},
    {"VerifyFormatDone", {"verify", "--format-only", kPackage}, 0},
    {"VerifyRefusedByTheRouter", {"verify", kPackage}, 1},
    {"VerifyUsage", {"verify", kPackage, kPackage}, 2},
    {"ExtractDone", {"extract", kPackage, "0", "/tmp/work/out"}, 0},
    {"ExtractFailed", {"extract", kPackage, "9", "/tmp/work/out"}, 1},
    {"ExtractUsage", {"extract", kPackage, "-1", "/tmp/work/out"}, 2},
    {"KeygenDone", {"keygen", "/tmp/keys/new.key", "/tmp/keys/new.pub"}, 0},
    {"KeygenFailed", {"keygen", "/tmp/keys/release.key", "/tmp/keys/new.pub"}, 1},
    {"KeygenUsage", {"keygen", "/tmp/keys/new.key"}, 2},
    {"SignDone", {"sign", kPackage, "--key", "/tmp/keys/release.key"}, 0},
    {"SignWithACounterDone",
     {"sign", kPackage, "--key", "/tmp/keys/release.key", "--security-counter", "3"},
     0},
    {"VerifyWithTheRoutersCounterRefused",
     {"verify", "--key", "/tmp/keys/release.pub", "--min-security-counter", "1", kPackage},
     1},
    {"SignFailed", {"sign", kPackage, "--key", "/tmp/keys/release.pub"}, 1},
    {"SignUsage", {"sign", kPackage}, 2},
    {"Help", {"--help"}, 0},
    {"Version", {"--version"}, 0},
    {"UnknownCommand", {"pack"}, 2},
};

class ExitStatusTest : public SigningTest, public testing::WithParamInterface<ExitStatusCase> {};

TEST_P(ExitStatusTest, IsTheDocumentedOne) {
    ASSERT_EQ(CreateRouterPackage().status, 0);
    const Result result = RunTool(With({"-q"}, GetParam().args));
    EXPECT_EQ(result.status, GetParam().status) << result.err;
    if (GetParam().status == 0) {
        EXPECT_EQ(result.err, "");
    }
}

INSTANTIATE_TEST_SUITE_P(PackTool, ExitStatusTest, testing::ValuesIn(kExitStatusCases),
                         simtest::CaseName());

}  // namespace
