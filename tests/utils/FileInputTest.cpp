// Opening a file someone named for reading: whatever stands at the name, the
// open returns at once, and only a regular file is kept.

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "support/SimRouter.h"
#include "upgrader/utils/FileInput.h"

using vexo::upgrader::utils::FileDescriptor;
using vexo::upgrader::utils::OpenRegularFile;

namespace {

// Lays something at one fixed path for each table case, opens it through OpenRegularFile and
// compares the result, the descriptor and the message with the table. An empty error text in a
// case stands for success, so that one field decides both outcomes. A test of its own covers the
// overload that takes a separate name for messages.
constexpr const char* kName = "/tmp/input";

struct InputCase {
    const char* name;
    void (*lay)();
    std::string error;  // empty: opened
};

const InputCase kInputCases[] = {
    {"RegularFile", [] { simtest::WriteFile(kName, "content"); }, ""},
    {"LinkToARegularFile",
     [] {
         simtest::WriteFile("/tmp/target", "content");
         ASSERT_EQ(symlink("/tmp/target", kName), 0);
     },
     ""},
    {"Missing", [] {}, "cannot read /tmp/input: error: No such file or directory"},
    // Without O_NONBLOCK the open would wait for a writer for ever.
    {"Fifo", [] { ASSERT_EQ(mkfifo(kName, 0644), 0); }, "/tmp/input is a FIFO, not a regular file"},
    {"LinkToAFifo",
     [] {
         ASSERT_EQ(mkfifo("/tmp/fifo", 0644), 0);
         // The expected message gives the name that was asked for, /tmp/input, but the type of
         // what the link leads to.
         ASSERT_EQ(symlink("/tmp/fifo", kName), 0);
     },
     "/tmp/input is a FIFO, not a regular file"},
    {"Socket", [] { simtest::BindSocket(kName); }, "/tmp/input is a socket, not a regular file"},
    {"Directory", [] { ASSERT_EQ(mkdir(kName, 0755), 0); },
     "/tmp/input is a directory, not a regular file"},
    {"Device", [] { ASSERT_EQ(symlink("/dev/null", kName), 0); },
     "/tmp/input is a character device, not a regular file"},
};

class FileInputTest : public testing::TestWithParam<InputCase> {};

TEST_P(FileInputTest, KeepsOnlyARegularFile) {
    GetParam().lay();
    FileDescriptor file;
    struct stat st {};
    std::string error;
    const bool opened = OpenRegularFile(kName, file, st, error);
    EXPECT_EQ(opened, GetParam().error.empty());
    // The caller's descriptor must be open exactly when the call succeeds, so a refused file
    // leaves nothing in it to read from.
    EXPECT_EQ(file.IsOpen(), opened);
    EXPECT_EQ(error, GetParam().error);
    if (opened) {
        char bytes[16] = {};
        // "content" is 7 bytes. Through the link, a size of 7 also shows that st describes the
        // target: the link itself would measure 11, the length of "/tmp/target".
        EXPECT_EQ(read(file.Get(), bytes, sizeof(bytes)), 7);
        EXPECT_EQ(st.st_size, 7);
    }
}

INSTANTIATE_TEST_SUITE_P(FileInput, FileInputTest, testing::ValuesIn(kInputCases),
                         simtest::CaseName());

TEST(FileInput, NamesTheFileAsAsked) {
    ASSERT_EQ(mkfifo(kName, 0644), 0);
    FileDescriptor file;
    struct stat st {};
    std::string error;
    EXPECT_FALSE(OpenRegularFile(kName, "inner file 2 (rootfs)", file, st, error));
    EXPECT_EQ(error, "inner file 2 (rootfs) is a FIFO, not a regular file");
}

}  // namespace
