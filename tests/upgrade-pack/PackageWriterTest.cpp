// The package tool's writer: its bytes against the format's byte table, and
// the packages it refuses to write.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "PackageTestSupport.h"
#include "support/SimRouter.h"
#include "upgrade-pack/PackageWriter.h"

using packagetest::AllEntries;
using packagetest::Content;
using simtest::PathExists;
using simtest::ReadFile;
using simtest::WriteFile;
using vexo::upgradePack::HeaderFields;
using vexo::upgradePack::InnerFileSource;
using vexo::upgradePack::WritePackage;

namespace {

// The one output path the tests here write to, apart from the missing-directory case. Several
// tests list all of /tmp/out and expect this single entry, so any helper file put beside it would
// make them fail.
constexpr const char* kOutput = "/tmp/out/package";

class WriterTest : public testing::Test {
protected:
    // mkdir fails if the directory is already there, so each test has to start without a /tmp/out
    // left by an earlier one. The fatal assertion in SetUp keeps the test body from running
    // without it.
    void SetUp() override { ASSERT_EQ(mkdir("/tmp/out", 0755), 0); }

    // A file of content under /tmp/in.
    std::string Input(const std::string& name, const std::string& content) {
        // Inputs stay out of /tmp/out so that the directory listings show only what the writer
        // left there.
        const std::string path = "/tmp/in/" + name;
        WriteFile(path, content);
        return path;
    }
};

TEST_F(WriterTest, LaysOutTheBytesAsTheFormatSays) {
    HeaderFields fields;
    fields.version = 0xABCD;
    // 26 letters and 6 digits fill the 32-byte field exactly, leaving no room for a terminating
    // NUL.
    fields.upgradeName = "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345";  // full width
    fields.releaseName = "2.4.1";
    fields.fileDate = "20261101";
    fields.upgradeId = 0x89ABCDEF;
    fields.extraText1 = "e1";
    fields.extraText2 = "";
    fields.extraValue = 0x01020304;
    // The empty content sits in the middle because an empty last inner file is refused, as the
    // EmptyLastInnerFile case shows.
    const std::vector<std::string> contents = {Content(5, 1), "", Content(1025, 2)};
    // The extra values include the largest 32-bit number and one with only the top bit set, and
    // the names run from empty to the full 32 bytes.
    const std::vector<InnerFileSource> files = {
        {"kernel", Input("a", contents[0]), 0xFFFFFFFF, 1},
        {"", Input("b", contents[1]), 0, 0},
        {"0123456789abcdef0123456789abcdef", Input("c", contents[2]), 7, 0x80000000},
    };
    std::string error;
    ASSERT_TRUE(WritePackage(kOutput, fields, files, error)) << error;

    packagetest::ReferenceHeaderFields reference;
    reference.version = 0xABCD;
    reference.upgradeName = fields.upgradeName;
    reference.releaseName = "2.4.1";
    reference.fileDate = "20261101";
    reference.upgradeId = 0x89ABCDEF;
    reference.extraText1 = "e1";
    reference.extraValue = 0x01020304;
    // The size field counts the contents alone, 1030 bytes here, without the inner headers between
    // them.
    reference.fileSize = 5 + 0 + 1025;
    std::string expected = packagetest::ReferencePackageHeader(reference);
    // Each inner header is followed directly by its content, with no padding even after the 5-byte
    // one.
    for (size_t i = 0; i < files.size(); ++i) {
        expected += packagetest::ReferenceInnerHeader(files[i].extraValue1, files[i].extraValue2,
                                                      files[i].name, contents[i]) +
                    contents[i];
    }
    const std::string written = ReadFile(kOutput);
    // Equal sizes are required first, since the loop indexes both strings by the expected length.
    // The loop then stops at the first differing byte and reports its position instead of dumping
    // both packages.
    ASSERT_EQ(written.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        ASSERT_EQ(written[i], expected[i]) << "byte " << i;
    }
    EXPECT_EQ(AllEntries("/tmp/out"), std::vector<std::string>{"package"});
}

TEST_F(WriterTest, PackageModeFollowsTheUmask) {
    // The umask belongs to the whole process, so it is restored right after the write and before
    // any assertion can leave the test. A creation mode of 0666 under 027 gives the 0640 expected
    // below.
    const mode_t previous = umask(027);
    std::string error;
    const bool written = WritePackage(kOutput, {}, {{"a", Input("a", "x"), 0, 0}}, error);
    umask(previous);
    ASSERT_TRUE(written) << error;
    struct stat st {};
    ASSERT_EQ(stat(kOutput, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(WriterTest, ReplacesALinkAtTheOutputInsteadOfWritingThroughIt) {
    WriteFile("/etc/keep", "kept\n");
    ASSERT_EQ(symlink("/etc/keep", kOutput), 0);
    std::string error;
    ASSERT_TRUE(WritePackage(kOutput, {}, {{"a", Input("a", "x"), 0, 0}}, error)) << error;
    EXPECT_EQ(ReadFile("/etc/keep"), "kept\n");
    struct stat st {};
    // lstat looks at the entry itself; stat would follow a surviving link to /etc/keep and report
    // a regular file in either case.
    ASSERT_EQ(lstat(kOutput, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

// One refused package: change spoils a valid set of fields and two inner files, and error is the
// complete message expected, compared for equality.
struct RefuseCase {
    const char* name;
    std::function<void(HeaderFields&, std::vector<InnerFileSource>&)> change;
    std::string error;
};

// One byte over the 32 a name field holds. It has to be defined above kRefuseCases, whose messages
// are built from it during static initialization, which runs in order of definition within a file.
const std::string k33(33, 'n');

// The indexes in the messages count from 0: files[0] is "first" and files[1] is "second", as the
// test body sets them up.
const RefuseCase kRefuseCases[] = {
    {"UpgradeNameTooLong", [](HeaderFields& f, auto&) { f.upgradeName = k33; },
     "upgradeName \"" + k33 + "\" is 33 bytes long; its field holds 32"},
    {"ReleaseNameTooLong", [](HeaderFields& f, auto&) { f.releaseName = std::string(17, 'r'); },
     "releaseName \"" + std::string(17, 'r') + "\" is 17 bytes long; its field holds 16"},
    {"FileDateTooLong", [](HeaderFields& f, auto&) { f.fileDate = "2026-11-01"; },
     "fileDate \"2026-11-01\" is 10 bytes long; its field holds 8"},
    {"ExtraText1TooLong", [](HeaderFields& f, auto&) { f.extraText1 = "123456789"; },
     "extraText1 \"123456789\" is 9 bytes long; its field holds 8"},
    {"ExtraText2TooLong", [](HeaderFields& f, auto&) { f.extraText2 = "123456789"; },
     "extraText2 \"123456789\" is 9 bytes long; its field holds 8"},
    {"TextWithANul", [](HeaderFields& f, auto&) { f.releaseName = std::string("a\0b", 3); },
     "releaseName contains a NUL byte, which would end it early"},
    {"InnerNameTooLong", [](HeaderFields&, auto& files) { files[1].name = k33; },
     "inner file 1 name \"" + k33 + "\" is 33 bytes long; its field holds 32"},
    {"NoInnerFile", [](HeaderFields&, auto& files) { files.clear(); },
     "a package needs at least one inner file"},
    {"MissingInput", [](HeaderFields&, auto& files) { files[1].path = "/tmp/in/none"; },
     "cannot read inner file 1 (second, /tmp/in/none): error: No such file or directory"},
    {"InputIsADirectory", [](HeaderFields&, auto& files) { files[0].path = "/tmp/in"; },
     "inner file 0 (first, /tmp/in) is a directory, not a regular file"},
    {"EmptyLastInnerFile",
     [](HeaderFields&, auto& files) {
         files.push_back({"empty", "/tmp/in/empty", 0, 0});
     },
     "inner file 2 (empty, /tmp/in/empty) is empty and last: a reader ends the package before it"},
    {"InputOver4GiB", [](HeaderFields&, auto& files) { files[0].path = "/sim/big/4g"; },
     "inner file 0 (first, /sim/big/4g) is larger than an inner file can be (4294967295 bytes)"},
    {"TotalOver4GiB",
     [](HeaderFields&, auto& files) {
         // Each file of 3221225472 bytes fits on its own; only the sum, 6442450944, passes the
         // limit.
         files[0].path = "/sim/big/3g";
         files[1].path = "/sim/big/3g";
     },
     "the inner files hold 6442450944 bytes together; a package holds at most 4294967295"},
    // The sizes add up to 2^32 - 1, but the second content would start past it.
    {"ContentOffsetPast4GiB",
     [](HeaderFields&, auto& files) {
         // 0xFFFFFF00 + 0xFF is exactly 4294967295, so the total is accepted. Before the second
         // content come the package header and two inner headers of 128 bytes each: 4294967040 +
         // 384 = 4294967424.
         files[0].path = "/sim/big/ff00";
         files[1].path = "/sim/big/ff";
     },
     "inner file 1 (second, /sim/big/ff) would start at byte 4294967424; a reader reaches "
     "content only up to 4294967295"},
    {"InputLongerThanItsSize",
     [](HeaderFields&, auto& files) {
         // A proc file reports size 0 but yields bytes when read, so the content outgrows the size
         // taken beforehand. Although it is also the last file, the message expected is the one
         // for a change, not the one for an empty last file.
         files = {{"stat", "/proc/self/stat", 0, 0}};
     },
     "inner file 0 (stat, /proc/self/stat) changed while it was being packed"},
};

// WithParamInterface adds only the parameter; TestWithParam would bring in testing::Test a second
// time beside WriterTest.
class RefuseTest : public WriterTest, public testing::WithParamInterface<RefuseCase> {};

TEST_P(RefuseTest, LeavesNoPackageAndKeepsAnExistingOne) {
    // An earlier package is planted so that a refusal that truncated, replaced or removed it would
    // show.
    WriteFile(kOutput, "previous package");
    Input("empty", "");
    // Sparse: only their sizes are looked at.
    WriteFile("/sim/big/4g", "");
    // 2^32 is one byte more than the largest size, 4294967295. The off_t operand makes the shift
    // 64 bits wide where off_t is; shifting a plain int by 32 is undefined.
    ASSERT_EQ(truncate("/sim/big/4g", off_t{1} << 32), 0);
    WriteFile("/sim/big/3g", "");
    ASSERT_EQ(truncate("/sim/big/3g", off_t{3} << 30), 0);
    WriteFile("/sim/big/ff00", "");
    ASSERT_EQ(truncate("/sim/big/ff00", off_t{0xFFFFFF00}), 0);
    WriteFile("/sim/big/ff", "");
    ASSERT_EQ(truncate("/sim/big/ff", off_t{0xFF}), 0);
    HeaderFields fields = packagetest::DefaultFields();
    std::vector<InnerFileSource> files = {{"first", Input("a", Content(3000, 1)), 0, 0},
                                          {"second", Input("b", Content(10, 2)), 0, 0}};
    // The change comes after all inputs exist, so a case may point at any of them, and what it
    // alters is the only reason to refuse.
    GetParam().change(fields, files);
    std::string error;
    EXPECT_FALSE(WritePackage(kOutput, fields, files, error));
    EXPECT_EQ(error, GetParam().error);
    EXPECT_EQ(ReadFile(kOutput), "previous package");
    EXPECT_EQ(AllEntries("/tmp/out"), std::vector<std::string>{"package"});
}

INSTANTIATE_TEST_SUITE_P(Writer, RefuseTest, testing::ValuesIn(kRefuseCases), simtest::CaseName());

TEST_F(WriterTest, AFullFilesystemLeavesNoPartialPackage) {
    const std::vector<InnerFileSource> files = {{"big", Input("big", Content(200000, 3)), 0, 0}};
    // The input and the old package must be written before the disk is filled. The 200000 bytes
    // then meet about 65536 free ones, so space runs out during the write and not at its start.
    WriteFile(kOutput, "previous package");
    (void)simtest::FillToFreeSpace("/", 64 * 1024);
    std::string error;
    EXPECT_FALSE(WritePackage(kOutput, packagetest::DefaultFields(), files, error));
    EXPECT_EQ(error, std::string("cannot write ") + kOutput + ": error: No space left on device");
    EXPECT_EQ(ReadFile(kOutput), "previous package");
    EXPECT_EQ(AllEntries("/tmp/out"), std::vector<std::string>{"package"});
}

TEST_F(WriterTest, AMissingOutputDirectoryIsReported) {
    std::string error;
    EXPECT_FALSE(WritePackage("/tmp/nowhere/package", {}, {{"a", Input("a", "x"), 0, 0}}, error));
    EXPECT_EQ(error,
              "cannot create a package beside /tmp/nowhere/package: error: "
              "No such file or directory");
}

}  // namespace
