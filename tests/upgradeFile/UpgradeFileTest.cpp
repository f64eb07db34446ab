// The package reader: one table of packages, built with the package tool's
// writer and damaged where a case needs it, then parsed and extracted; and
// the extraction's own failures and safe handling of its destination.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "PackageTestSupport.h"
#include "support/SimRouter.h"
#include "upgradeFile/UpgradeFile.h"

using packagetest::Content;
using packagetest::WriterPackage;
using simtest::PathExists;
using simtest::ReadFile;
using simtest::WriteFile;
using testing::ElementsAre;
using testing::ElementsAreArray;
using vexo::upgradeFile::UpgradeFile;

namespace {

constexpr const char* kPackage = "/tmp/ramdisk/udpackage";

std::vector<std::string> Contents(const std::vector<uint32_t>& sizes) {
    std::vector<std::string> contents;
    for (size_t i = 0; i < sizes.size(); ++i) {
        contents.push_back(Content(sizes[i], static_cast<uint32_t>(i)));
    }
    return contents;
}

std::vector<std::string> LogMessages() {
    return PathExists("/tmp/upgrade_log") ? simtest::UpgradeLogMessages()
                                          : std::vector<std::string>();
}

mode_t Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Every test also shows that the reader leaves no descriptor open.
class ReaderTest : public testing::Test {
protected:
    void SetUp() override { descriptors = packagetest::OpenDescriptorCount(); }
    void TearDown() override { EXPECT_EQ(packagetest::OpenDescriptorCount(), descriptors); }

private:
    int descriptors = 0;
};

// ---------------------------------------------------------------------------
// The table of packages.

using Damage = std::function<void(std::string& package)>;

Damage Truncate(size_t length) {
    return [length](std::string& package) { package.resize(length); };
}
Damage Flip(size_t offset) {
    return [offset](std::string& package) { package.at(offset) ^= 0x01; };
}
Damage SetByte(size_t offset, char value) {
    return [offset, value](std::string& package) { package.at(offset) = value; };
}
Damage Append(const std::string& bytes) {
    return [bytes](std::string& package) { package += bytes; };
}
// A header total other than the sizes' sum, sealed with a fresh digest.
Damage SetFileSize(uint32_t total) {
    return [total](std::string& package) {
        for (size_t i = 0; i < 4; ++i) {
            package.at(88 + i) = static_cast<char>(total >> (24 - 8 * i));
        }
        packagetest::ResealPackageHeader(package);
    };
}
Damage Both(Damage first, Damage second) {
    return [first, second](std::string& package) {
        first(package);
        second(package);
    };
}

struct PackageCase {
    const char* name;
    std::vector<uint32_t> sizes;
    Damage damage;                  // empty: the writer's package as it is
    const char* error;              // nullptr: the package is valid
    std::vector<uint32_t> offsets;  // content offsets collected, in order
    size_t logLines;                // 5 description lines, then "Upgrade file size "
};

// Five inner files: 100 bytes, two chunks (1025), empty, one full chunk (1024)
// and 7 bytes. Inner headers at 128, 356, 1509, 1637 and 2789.
const std::vector<uint32_t> kFive = {100, 1025, 0, 1024, 7};
const std::vector<uint32_t> kFiveOffsets = {256, 484, 1637, 1765, 2917};
const std::string kGarbage = Content(3000, 99);
const std::string kStrayInner =
    packagetest::ReferenceInnerHeader(0, 0, "stray", Content(300, 7)) + Content(300, 7);

const PackageCase kPackageCases[] = {
    {"FiveInnerFiles", kFive, {}, nullptr, kFiveOffsets, 6},
    {"TrailingBytesAreIgnored", kFive, Append(kGarbage), nullptr, kFiveOffsets, 6},
    {"TrailingInnerFileIsIgnored", kFive, Append(kStrayInner), nullptr, kFiveOffsets, 6},
    {"Sizes600And400", {600, 400}, {}, nullptr, {256, 984}, 6},
    {"Sizes600And400ThenBytesAfter1384", {600, 400}, Append(kGarbage), nullptr, {256, 984}, 6},
    {"ChainEndsAtTheFirstExactSum", {600, 400, 200}, SetFileSize(1000), nullptr, {256, 984}, 6},
    {"OneEmptyInnerFile", {0}, {}, nullptr, {256}, 6},
    {"OneFullChunk", {1024}, {}, nullptr, {256}, 6},
    {"TwoChunks", {1025}, {}, nullptr, {256}, 6},

    {"EmptyFile", kFive, Truncate(0), "Unable to read header bytes", {}, 0},
    {"Of100Bytes", kFive, Truncate(100), "Unable to read header bytes", {}, 0},
    {"Of127Bytes", kFive, Truncate(127), "Unable to read header bytes", {}, 0},
    {"HeaderIdentity", kFive, SetByte(5, '\x54'), "Unable to parse header", {}, 0},
    {"HeaderNameByte", kFive, Flip(8), "Unable to parse header", {}, 5},
    {"HeaderTotalByte", kFive, Flip(90), "Unable to parse header", {}, 5},
    {"HeaderReservedByte", kFive, Flip(100), "Unable to parse header", {}, 5},
    {"HeaderDigestByte", kFive, Flip(127), "Unable to parse header", {}, 5},

    {"HeaderOnly", kFive, Truncate(128), "Unable to read inner file header", {}, 6},
    {"InnerHeaderCutShort", kFive, Truncate(255), "Unable to read inner file header", {}, 6},
    {"InnerIdentity", kFive, SetByte(131, '\xC5'), "Unable to parse inner header", {}, 6},
    {"ThirdInnerIdentity",
     kFive,
     SetByte(1509, '\0'),
     "Unable to parse inner header",
     {256, 484},
     6},
    {"ContentCutShort", kFive, Truncate(300), "Unable to read bytes", {}, 6},
    {"SecondChunkCutShort", kFive, Truncate(484 + 1024), "Unable to read bytes", {256}, 6},
    {"LastContentCutShort",
     kFive,
     Truncate(2923),
     "Unable to read bytes",
     {256, 484, 1637, 1765},
     6},

    {"ContentByteChanged",
     kFive,
     Flip(1765 + 500),
     "Inner header MD5 check failed",
     {256, 484, 1637},
     6},
    {"LastByteOfSecondChunkChanged",
     kFive,
     Flip(484 + 1024),
     "Inner header MD5 check failed",
     {256},
     6},
    {"InnerExtraValueChanged", kFive, Flip(128 + 4), "Inner header MD5 check failed", {}, 6},
    {"InnerExtraValue2Changed", kFive, Flip(356 + 11), "Inner header MD5 check failed", {256}, 6},
    {"InnerNameChanged", kFive, Flip(128 + 16), "Inner header MD5 check failed", {}, 6},
    {"InnerReservedByteChanged", kFive, Flip(128 + 111), "Inner header MD5 check failed", {}, 6},
    {"InnerStoredDigestChanged", kFive, Flip(128 + 127), "Inner header MD5 check failed", {}, 6},
    {"InnerSizeGrown", kFive, Flip(128 + 15), "Inner header MD5 check failed", {}, 6},
    {"LastInnerSizeRunsPastTheEnd",
     kFive,
     SetByte(2789 + 13, '\x01'),
     "Unable to read bytes",
     {256, 484, 1637, 1765},
     6},

    // The sum of the sizes passes the header's total: read on until the chain breaks.
    {"OvershootThenEnd",
     {600, 500},
     SetFileSize(1000),
     "Unable to read inner file header",
     {256, 984},
     6},
    {"OvershootThenGarbage",
     {600, 500},
     Both(SetFileSize(1000), Append(kGarbage)),
     "Unable to parse inner header",
     {256, 984},
     6},
    {"OvershootThenCutContent",
     {600, 500},
     Both(SetFileSize(1000), Append(kStrayInner.substr(0, 128 + 299))),
     "Unable to read bytes",
     {256, 984},
     6},
    {"OvershootThenWrongContent",
     {600, 500},
     Both(SetFileSize(1000), Append(kStrayInner.substr(0, 128) + Content(300, 8))),
     "Inner header MD5 check failed",
     {256, 984},
     6},
    {"OvershootThenMoreInnerFiles",
     {600, 500},
     Both(SetFileSize(1000), Append(kStrayInner)),
     "Unable to read inner file header",
     {256, 984, 1612},
     6},
    // The sizes fall short of the total.
    {"UndershootThenEnd",
     {600, 400},
     SetFileSize(1200),
     "Unable to read inner file header",
     {256, 984},
     6},
    {"UndershootThenFewBytes",
     {600, 400},
     Both(SetFileSize(1200), Append(Content(127, 3))),
     "Unable to read inner file header",
     {256, 984},
     6},
    {"UndershootThenGarbage",
     {600, 400},
     Both(SetFileSize(1200), Append(kGarbage)),
     "Unable to parse inner header",
     {256, 984},
     6},
};

class PackageTableTest : public ReaderTest, public testing::WithParamInterface<PackageCase> {};

TEST_P(PackageTableTest, ParsesAndServesWhatItCollected) {
    const PackageCase& c = GetParam();
    const std::vector<std::string> contents = Contents(c.sizes);
    std::string package = WriterPackage(kPackage, contents);
    if (c.damage) {
        c.damage(package);
        WriteFile(kPackage, package);
    }

    UpgradeFile reader(kPackage);
    const bool parsed = reader.ParseFile();
    EXPECT_EQ(parsed, c.error == nullptr);
    EXPECT_EQ(reader.Valid(), c.error == nullptr);
    EXPECT_EQ(reader.ErrorMessage(), c.error == nullptr ? "" : c.error);
    ASSERT_EQ(reader.InnerFileCount(), c.offsets.size());
    for (uint32_t i = 0; i < reader.InnerFileCount(); ++i) {
        EXPECT_EQ(reader.ContentOffset(i), c.offsets[i]) << "inner file " << i;
    }
    EXPECT_EQ(LogMessages().size(), c.logLines);

    // Entries collected before a failure stay extractable, with their content.
    for (uint32_t i = 0; i < reader.InnerFileCount(); ++i) {
        const std::string destination = "/tmp/extracted" + std::to_string(i);
        ASSERT_TRUE(reader.ExtractFile(i, destination)) << reader.ErrorMessage();
        const std::string expected =
            i < contents.size() ? contents[i] : Content(300, 7);  // the stray inner file
        EXPECT_EQ(ReadFile(destination), expected) << "inner file " << i;
    }
    EXPECT_FALSE(reader.ExtractFile(reader.InnerFileCount(), "/tmp/beyond"));
    EXPECT_EQ(reader.ErrorMessage(), "Invalid offset");
    EXPECT_FALSE(PathExists("/tmp/beyond"));
}

INSTANTIATE_TEST_SUITE_P(UpgradeFile, PackageTableTest, testing::ValuesIn(kPackageCases),
                         simtest::CaseName());

// ---------------------------------------------------------------------------
// ParseFile.

TEST_F(ReaderTest, LogsTheDescriptionAndTheTotal) {
    (void)WriterPackage(kPackage, Contents(kFive));
    UpgradeFile reader(kPackage);
    ASSERT_TRUE(reader.ParseFile());
    EXPECT_THAT(LogMessages(),
                ElementsAre("Version 3", "Upgrade Name: K7 firmware", "Release Name: 2.4.1",
                            "File Date: 20261101", "Upgrade ID: 4711", "Upgrade file size 2156"));
}

TEST_F(ReaderTest, WithoutAPathOpensNothing) {
    UpgradeFile reader;
    EXPECT_FALSE(reader.ParseFile());
    EXPECT_EQ(reader.ErrorMessage(), "No file specified");
    EXPECT_FALSE(reader.ParseFile(""));
    EXPECT_EQ(reader.ErrorMessage(), "No file specified");
    EXPECT_FALSE(reader.Valid());
    EXPECT_TRUE(LogMessages().empty());
}

TEST_F(ReaderTest, ReportsAPackageItCannotOpen) {
    UpgradeFile missing("/tmp/ramdisk/udmissing");
    EXPECT_FALSE(missing.ParseFile());
    EXPECT_EQ(missing.ErrorMessage(),
              "Couldn't open file /tmp/ramdisk/udmissing: error: No such file or directory");

    (void)WriterPackage(kPackage, Contents(kFive));
    ASSERT_EQ(chmod(kPackage, 0), 0);  // root inside has no capabilities
    UpgradeFile unreadable(kPackage);
    EXPECT_FALSE(unreadable.ParseFile());
    EXPECT_EQ(unreadable.ErrorMessage(),
              std::string("Couldn't open file ") + kPackage + ": error: Permission denied");
    EXPECT_TRUE(LogMessages().empty());
}

TEST_F(ReaderTest, AnArgumentReplacesTheStoredPath) {
    const std::vector<std::string> contents = Contents({10, 20});
    (void)WriterPackage("/tmp/other", contents);
    UpgradeFile reader("/tmp/ramdisk/udmissing");
    ASSERT_TRUE(reader.ParseFile("/tmp/other"));
    EXPECT_EQ(reader.Path(), "/tmp/other");
    ASSERT_TRUE(reader.ExtractFile(1, "/tmp/second"));
    EXPECT_EQ(ReadFile("/tmp/second"), contents[1]);

    UpgradeFile stored("/tmp/other");
    ASSERT_TRUE(stored.ParseFile());
    ASSERT_TRUE(stored.ParseFile("/tmp/other"));
    EXPECT_EQ(stored.Path(), "/tmp/other");
}

// A reader parses one package at a time: a later parse starts afresh, so
// that nothing of the first package passes for the second's.
TEST_F(ReaderTest, ALaterParseKeepsNothingOfTheFirst) {
    const std::vector<std::string> first = Contents({10, 20, 30});
    (void)WriterPackage(kPackage, first);
    UpgradeFile reader(kPackage);
    reader.TakeSignatureData();
    ASSERT_TRUE(reader.ParseFile());
    ASSERT_EQ(reader.InnerFileCount(), 3u);

    EXPECT_FALSE(reader.ParseFile("/tmp/ramdisk/udmissing"));
    EXPECT_FALSE(reader.Valid());
    EXPECT_EQ(reader.InnerFileCount(), 0u);
    EXPECT_FALSE(reader.Header().HeaderValid());
    EXPECT_TRUE(reader.Tail().empty());
    EXPECT_EQ(reader.MeaningfulLength(), 0u);
    EXPECT_FALSE(reader.ExtractFile(0, "/tmp/first"));
    EXPECT_EQ(reader.ErrorMessage(), "Invalid offset");

    // A second package that breaks at its second inner file: only its own
    // first inner file is served, with its own bytes.
    const std::vector<std::string> second = Contents({40, 50});
    std::string bytes = WriterPackage("/tmp/udsecond", second);
    bytes[128 + 128 + 40 + 128 + 1] ^= 0x01;
    WriteFile("/tmp/udsecond", bytes);
    EXPECT_FALSE(reader.ParseFile("/tmp/udsecond"));
    EXPECT_EQ(reader.ErrorMessage(), "Inner header MD5 check failed");
    EXPECT_FALSE(reader.Valid());
    EXPECT_EQ(reader.Header().FileSize(), 90u);
    ASSERT_EQ(reader.InnerFileCount(), 1u);
    ASSERT_TRUE(reader.ExtractFile(0, "/tmp/first")) << reader.ErrorMessage();
    EXPECT_EQ(ReadFile("/tmp/first"), second[0]);
    EXPECT_FALSE(reader.ExtractFile(1, "/tmp/second"));
    EXPECT_EQ(reader.ErrorMessage(), "Invalid offset");

    // And a valid one is read whole, as by a fresh reader.
    ASSERT_TRUE(reader.ParseFile(kPackage)) << reader.ErrorMessage();
    EXPECT_TRUE(reader.Valid());
    EXPECT_EQ(reader.InnerFileCount(), 3u);
    EXPECT_EQ(reader.ErrorMessage(), "");
}

// The router's build reaches every byte below 4 GiB: an inner file behind a
// first one of 2 GiB (a hole of zeros) is parsed and extracted. As for the
// 4 GiB hole below, the first digest is written out here.
TEST_F(ReaderTest, ExtractsAContentBeyond2GiB) {
    constexpr uint32_t kFirstSize = 0x80000000u;
    const std::string path = "/sim/big/udpackage";
    packagetest::ReferenceHeaderFields fields;
    fields.fileSize = kFirstSize + 6;
    std::string first = packagetest::ReferenceInnerHeader(0, 0, "zeros", "");
    first.replace(12, 4, std::string("\x80\x00\x00\x00", 4));
    first.replace(112, 16, "\x61\x39\x96\x23\xca\x8d\x8b\x27\x40\xd0\x91\x46\x66\x4a\x96\x49", 16);
    const std::string second =
        packagetest::ReferenceInnerHeader(0, 0, "beyond", "beyond") + "beyond";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_LARGEFILE, 0644);
    ASSERT_GE(fd, 0);
    const std::string start = packagetest::ReferencePackageHeader(fields) + first;
    ASSERT_EQ(pwrite(fd, start.data(), start.size(), 0), static_cast<ssize_t>(start.size()));
    // 64-bit calls, whatever off_t is.
    ASSERT_EQ(pwrite64(fd, second.data(), second.size(), off64_t{256} + kFirstSize),
              static_cast<ssize_t>(second.size()));
    close(fd);

    UpgradeFile reader(path);
    ASSERT_TRUE(reader.ParseFile()) << reader.ErrorMessage();
    ASSERT_EQ(reader.InnerFileCount(), 2u);
    EXPECT_EQ(reader.ContentOffset(1), kFirstSize + 384u);
    ASSERT_TRUE(reader.ExtractFile(1, "/tmp/beyond")) << reader.ErrorMessage();
    EXPECT_EQ(ReadFile("/tmp/beyond"), "beyond");
}

// A content offset past 4 GiB cannot be kept in 32 bits; the reader refuses
// the package rather than extract from a wrapped offset. The first inner file
// is a hole of zeros that fills the first 4 GiB exactly. Its digest, over the
// header's first 112 bytes and the zeros, is written out here: worked out in
// the test it doubled the time of a test that runs emulated on the router's
// target. Were it wrong, the reader would refuse for the digest instead.
TEST_F(ReaderTest, RefusesAContentOffsetPast4GiB) {
    const std::string path = "/sim/big/udpackage";
    packagetest::ReferenceHeaderFields fields;
    fields.fileSize = 0xFFFFFF00u + 1;  // so that the chain goes on past it
    std::string first = packagetest::ReferenceInnerHeader(0, 0, "zeros", "");
    first.replace(12, 4, std::string("\xFF\xFF\xFF\x00", 4));  // content ends at 2^32
    first.replace(112, 16, "\x71\x08\x56\x1a\x3f\x3d\x45\x69\x59\x9f\xe3\xec\x15\xf1\x29\x61", 16);
    const std::string second = packagetest::ReferenceInnerHeader(0, 0, "beyond", "x") + "x";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_LARGEFILE, 0644);
    ASSERT_GE(fd, 0);
    const std::string start = packagetest::ReferencePackageHeader(fields) + first;
    ASSERT_EQ(pwrite(fd, start.data(), start.size(), 0), static_cast<ssize_t>(start.size()));
    // Beyond the 32-bit off_t of the router's target.
    ASSERT_EQ(pwrite64(fd, second.data(), second.size(), off64_t{1} << 32),
              static_cast<ssize_t>(second.size()));
    close(fd);

    UpgradeFile reader(path);
    EXPECT_FALSE(reader.ParseFile());
    EXPECT_EQ(reader.ErrorMessage(), "Inner file content offset out of range");
    ASSERT_EQ(reader.InnerFileCount(), 1u);
    EXPECT_EQ(reader.ContentOffset(0), 256u);
    EXPECT_FALSE(reader.Valid());
}

// ---------------------------------------------------------------------------
// ExtractFile.

class ExtractTest : public ReaderTest {
protected:
    void SetUp() override {
        ReaderTest::SetUp();
        contents = Contents({3000, 0, 1025, 4096, 10000});
        (void)WriterPackage(kPackage, contents);
        ASSERT_TRUE(reader.ParseFile());
    }

    std::vector<std::string> contents;
    UpgradeFile reader{kPackage};
};

TEST_F(ExtractTest, IndexMustBeBelowTheEntryCount) {
    EXPECT_FALSE(reader.ExtractFile(5, "/tmp/fs-validator"));
    EXPECT_EQ(reader.ErrorMessage(), "Invalid offset");
    EXPECT_FALSE(reader.ExtractFile(0xFFFFFFFFu, "/tmp/fs-validator"));
    EXPECT_FALSE(PathExists("/tmp/fs-validator"));
    ASSERT_TRUE(reader.ExtractFile(4, "/tmp/fs-validator"));
    EXPECT_EQ(ReadFile("/tmp/fs-validator"), contents[4]);
    // A success leaves the last failure's text.
    EXPECT_EQ(reader.ErrorMessage(), "Invalid offset");

    UpgradeFile unparsed(kPackage);
    EXPECT_FALSE(unparsed.ExtractFile(0, "/tmp/fs-validator"));
    EXPECT_EQ(unparsed.ErrorMessage(), "Invalid offset");
}

struct ModeCase {
    const char* name;
    mode_t umask;
    mode_t existingMode;  // 0: no file there yet
    uint32_t index;
    mode_t expectedMode;
};

const ModeCase kModeCases[] = {
    {"NewFileUnderUmask022", 022, 0, 2, 0755},
    {"NewFileUnderUmask077", 077, 0, 2, 0700},
    {"NewFileUnderUmask0", 0, 0, 2, 0755},
    {"EmptyEntryCreatesTheFile", 022, 0, 1, 0755},
    {"LongerFileIsTruncatedAndKeepsItsMode", 022, 0600, 2, 0600},
    {"LongerFileIsEmptiedByAnEmptyEntry", 022, 0640, 1, 0640},
};

class ModeTest : public ExtractTest, public testing::WithParamInterface<ModeCase> {};

TEST_P(ModeTest, WritesExactlyTheContent) {
    const ModeCase& c = GetParam();
    const std::string destination = "/tmp/filesystem.db";
    if (c.existingMode != 0) {
        WriteFile(destination, std::string(20000, 'L'), c.existingMode);
    }
    const mode_t previous = umask(c.umask);
    const bool extracted = reader.ExtractFile(c.index, destination);
    umask(previous);
    ASSERT_TRUE(extracted) << reader.ErrorMessage();
    EXPECT_EQ(ReadFile(destination), contents[c.index]);
    EXPECT_EQ(Mode(destination), c.expectedMode);
}

INSTANTIATE_TEST_SUITE_P(UpgradeFile, ModeTest, testing::ValuesIn(kModeCases), simtest::CaseName());

TEST_F(ExtractTest, MissingDestinationDirectory) {
    EXPECT_FALSE(reader.ExtractFile(0, "/tmp/nowhere/fs-validator"));
    EXPECT_EQ(reader.ErrorMessage(),
              "Couldn't open extraction file /tmp/nowhere/fs-validator: "
              "error: No such file or directory");
}

TEST_F(ExtractTest, PackageDeletedAfterTheParse) {
    ASSERT_EQ(unlink(kPackage), 0);
    EXPECT_FALSE(reader.ExtractFile(0, "/tmp/fs-validator"));
    EXPECT_EQ(reader.ErrorMessage(), std::string("Couldn't open upgrade file ") + kPackage +
                                         ": error: No such file or directory");
    EXPECT_FALSE(PathExists("/tmp/fs-validator"));
}

TEST_F(ExtractTest, PackageShrunkAfterTheParse) {
    ASSERT_EQ(truncate(kPackage, 128 + 128 + 1000), 0);
    EXPECT_FALSE(reader.ExtractFile(0, "/tmp/fs-validator"));
    EXPECT_EQ(reader.ErrorMessage(), "Error reading internal file to extract");
    // What was copied before the failure stays.
    EXPECT_EQ(ReadFile("/tmp/fs-validator"), contents[0].substr(0, 1000));
}

// Whatever uploads the package may put anything at its name, before the
// parse or after it: only a regular file is read, and nothing there (a FIFO
// without a writer) can hold the parse or the extraction.
struct NotRegularCase {
    const char* name;
    std::function<void(const std::string& path)> make;
    const char* reason;
};

const NotRegularCase kNotRegularCases[] = {
    {"Fifo", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0666), 0); },
     "a FIFO, not a regular file"},
    {"Directory", [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0755), 0); },
     "a directory, not a regular file"},
    {"Terminal", [](const std::string& p) { ASSERT_EQ(symlink("/dev/ptmx", p.c_str()), 0); },
     "a character device, not a regular file"},
    {"Device", [](const std::string& p) { ASSERT_EQ(symlink("/dev/zero", p.c_str()), 0); },
     "a character device, not a regular file"},
};

class NotRegularTest : public ExtractTest, public testing::WithParamInterface<NotRegularCase> {};

TEST_P(NotRegularTest, IsRefusedWithoutWaiting) {
    ASSERT_EQ(unlink(kPackage), 0);
    GetParam().make(kPackage);
    EXPECT_FALSE(reader.ExtractFile(0, "/tmp/fs-validator"));
    EXPECT_EQ(reader.ErrorMessage(), std::string("Couldn't open upgrade file ") + kPackage +
                                         ": error: " + GetParam().reason);
    EXPECT_FALSE(PathExists("/tmp/fs-validator"));

    UpgradeFile other(kPackage);
    EXPECT_FALSE(other.ParseFile());
    EXPECT_EQ(other.ErrorMessage(),
              std::string("Couldn't open file ") + kPackage + ": error: " + GetParam().reason);
}

INSTANTIATE_TEST_SUITE_P(UpgradeFile, NotRegularTest, testing::ValuesIn(kNotRegularCases),
                         simtest::CaseName());

// The package's name is whoever uploaded it's choice, and the reader's texts
// go to the log: a name never writes a line of its own there.
TEST_F(ReaderTest, ANameInItsTextsIsOneLine) {
    UpgradeFile reader("/tmp/ud\nSuccessful firmware upgrade");
    EXPECT_FALSE(reader.ParseFile());
    EXPECT_EQ(reader.ErrorMessage(),
              "Couldn't open file /tmp/ud\\nSuccessful firmware upgrade: error: No such file or "
              "directory");
}

// Read and write calls this process made so far, as the kernel counts them.
void SystemCalls(uint64_t& reads, uint64_t& writes) {
    for (const std::string& line : simtest::Lines(ReadFile("/proc/self/io"))) {
        if (line.rfind("syscr: ", 0) == 0) {
            reads = std::stoull(line.substr(7));
        } else if (line.rfind("syscw: ", 0) == 0) {
            writes = std::stoull(line.substr(7));
        }
    }
}

// The copy goes through 1 KiB chunks, but the calls under it move large
// blocks: a 4 MiB content is not thousands of reads and writes.
TEST_F(ReaderTest, ExtractionReadsAndWritesLargeBlocks) {
    constexpr uint32_t kSize = 4 << 20;
    const std::vector<std::string> big = Contents({10, kSize});
    (void)WriterPackage(kPackage, big);
    UpgradeFile reader(kPackage);
    ASSERT_TRUE(reader.ParseFile());
    uint64_t readsBefore = 0;
    uint64_t writesBefore = 0;
    SystemCalls(readsBefore, writesBefore);
    ASSERT_TRUE(reader.ExtractFile(1, "/tmp/filesystem.db")) << reader.ErrorMessage();
    uint64_t reads = 0;
    uint64_t writes = 0;
    SystemCalls(reads, writes);
    // At most one call for every 64 KiB, and the reading of /proc/self/io.
    EXPECT_LE(reads - readsBefore, kSize / 65536 + 8);
    EXPECT_LE(writes - writesBefore, kSize / 65536 + 2);
    EXPECT_EQ(ReadFile("/tmp/filesystem.db"), big[1]);
}

struct LinkCase {
    const char* name;
    bool targetExists;
};

const LinkCase kLinkCases[] = {{"ToAnExistingFile", true}, {"Dangling", false}};

class PlantedLinkTest : public ExtractTest, public testing::WithParamInterface<LinkCase> {};

// /tmp is writable by anyone and the installation extracts to fixed names
// there as root: a link planted at the name is refused, never followed.
TEST_P(PlantedLinkTest, IsNotFollowed) {
    const std::string target = "/etc/shadow";
    if (GetParam().targetExists) {
        WriteFile(target, "root:x:\n", 0600);
    }
    ASSERT_EQ(symlink(target.c_str(), "/tmp/fs-validator"), 0);
    EXPECT_FALSE(reader.ExtractFile(0, "/tmp/fs-validator"));
    EXPECT_EQ(reader.ErrorMessage(),
              "Couldn't open extraction file /tmp/fs-validator: error: "
              "Too many levels of symbolic links");
    if (GetParam().targetExists) {
        EXPECT_EQ(ReadFile(target), "root:x:\n");
        EXPECT_EQ(Mode(target), 0600u);
    } else {
        EXPECT_FALSE(PathExists(target));
    }
}

INSTANTIATE_TEST_SUITE_P(UpgradeFile, PlantedLinkTest, testing::ValuesIn(kLinkCases),
                         simtest::CaseName());

TEST_F(ExtractTest, AFailedWriteEndsTheExtraction) {
    EXPECT_FALSE(reader.ExtractFile(0, "/dev/full"));
    EXPECT_EQ(reader.ErrorMessage(),
              "Couldn't write extraction file /dev/full: error: No space left on device");
}

TEST_F(ExtractTest, AFilesystemThatFillsUpEndsTheExtraction) {
    (void)simtest::FillToFreeSpace("/", 4096);
    EXPECT_FALSE(reader.ExtractFile(4, "/tmp/filesystem.db"));
    EXPECT_EQ(reader.ErrorMessage(),
              "Couldn't write extraction file /tmp/filesystem.db: error: No space left on device");
    EXPECT_EQ(ReadFile("/tmp/filesystem.db"), contents[4].substr(0, 4096));
}

}  // namespace
