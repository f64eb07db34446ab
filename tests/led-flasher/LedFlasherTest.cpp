// The LED flasher: the real program blinking a simulated board's LEDs, and
// its functions called directly.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "led-flasher/LedFlasher.h"
#include "support/SimRouter.h"

using simtest::Lines;
using simtest::ReadFile;
using simtest::WriteFile;
using testing::ElementsAreArray;
using testing::IsEmpty;

namespace {

constexpr const char* kLeds = "/sys/class/leds/";
constexpr const char* kLedRecord = "/sim/leds";
constexpr const char* kOutput = "/tmp/led-flasher.out";

const std::vector<std::string> kAllLeds = {"status", "signal", "signal_one", "signal_two"};

std::string Brightness(const std::string& board, const std::string& colour,
                       const std::string& led) {
    return std::string(kLeds) + board + ":" + colour + ":" + led + "/brightness";
}

// Lays out the LED class of a board: one directory per LED and colour.
void MakeBoard(const std::string& board, const std::vector<std::string>& leds = kAllLeds) {
    for (const std::string& led : leds) {
        for (const char* colour : {"red", "green"}) {
            WriteFile(Brightness(board, colour, led), "0\n");
        }
    }
}

struct Write {
    const char* led;
    const char* colour;
    const char* bytes;  // as recorded: C-escaped
    int result;
};

// Phase A lights status green and the signal LEDs red; phase B the reverse.
const Write kPhaseA[] = {
    {"status", "red", "0\\n", 2},       {"status", "green", "127\\n", 4},
    {"signal", "green", "0\\n", 2},     {"signal", "red", "127\\n", 4},
    {"signal_one", "green", "0\\n", 2}, {"signal_one", "red", "127\\n", 4},
    {"signal_two", "green", "0\\n", 2}, {"signal_two", "red", "127\\n", 4},
};
const Write kPhaseB[] = {
    {"status", "green", "0\\n", 2},   {"status", "red", "127\\n", 4},
    {"signal", "red", "0\\n", 2},     {"signal", "green", "127\\n", 4},
    {"signal_one", "red", "0\\n", 2}, {"signal_one", "green", "127\\n", 4},
    {"signal_two", "red", "0\\n", 2}, {"signal_two", "green", "127\\n", 4},
};

// The recorded writes of cycles full cycles on a board, leaving out LEDs the
// board lacks.
std::vector<std::string> ExpectedWrites(const std::string& board, int cycles,
                                        const std::string& missingLed = "") {
    std::vector<std::string> writes;
    for (int cycle = 0; cycle < cycles; ++cycle) {
        for (const auto* phase : {&kPhaseA, &kPhaseB}) {
            for (const Write& w : *phase) {
                if (w.led != missingLed) {
                    writes.push_back(Brightness(board, w.colour, w.led) + " \"" + w.bytes + "\" " +
                                     std::to_string(w.result));
                }
            }
        }
    }
    return writes;
}

class LedFlasher : public testing::Test {
protected:
    void TearDown() override { Stop(); }

    // Starts the program with a clean record, so that only its writes show.
    void Start() {
        WriteFile(kLedRecord, "");
        ASSERT_EQ(simtest::Shell(std::string(LED_FLASHER) + " > " + kOutput + " &"), 0);
        pid_ = simtest::WaitForProcess(LED_FLASHER);
        ASSERT_NE(pid_, 0);
    }

    // The program has no handlers: SIGTERM ends it at once. It is the init's
    // child, so the init reaps it.
    void Stop() {
        if (pid_ == 0) {
            return;
        }
        kill(pid_, SIGTERM);
        EXPECT_TRUE(simtest::WaitUntil([this] { return kill(pid_, 0) != 0; }))
            << "led-flasher outlived SIGTERM";
        pid_ = 0;
    }

    // The first count recorded LED writes, once there are that many.
    std::vector<std::string> Writes(size_t count) {
        std::vector<std::string> writes;
        (void)simtest::WaitUntil([&] {
            writes = Lines(ReadFile(kLedRecord));
            return writes.size() >= count;
        });
        EXPECT_GE(writes.size(), count);
        writes.resize(std::min(writes.size(), count));
        return writes;
    }

    pid_t pid_ = 0;
};

TEST_F(LedFlasher, BlinksInPhasesSwitchingEachColourOffFirst) {
    MakeBoard("brask");
    Start();
    EXPECT_THAT(Writes(32), ElementsAreArray(ExpectedWrites("brask", 2)));
    Stop();
    // Each file holds the value last written, two or four bytes.
    const std::string status = ReadFile(Brightness("brask", "green", "status"));
    EXPECT_TRUE(status == "0\n" || status == "127\n") << status;
    EXPECT_EQ(ReadFile(kOutput), "");
}

TEST_F(LedFlasher, BoardWithoutSignalTwoBlinksTheOthersSilently) {
    MakeBoard("ostavir", {"status", "signal", "signal_one"});
    Start();
    EXPECT_THAT(Writes(24), ElementsAreArray(ExpectedWrites("ostavir", 2, "signal_two")));
    Stop();
    EXPECT_EQ(ReadFile(kOutput), "");
}

TEST_F(LedFlasher, FailedWriteIsReportedAndTheCycleGoesOn) {
    MakeBoard("brask");
    const std::string full = Brightness("brask", "red", "status");
    ASSERT_EQ(unlink(full.c_str()), 0);
    ASSERT_EQ(symlink("/dev/full", full.c_str()), 0);  // every write fails: no space
    Start();
    std::vector<std::string> expected = ExpectedWrites("brask", 1);
    expected[0] = full + " \"0\\n\" -1";
    expected[9] = full + " \"127\\n\" -1";
    EXPECT_THAT(Writes(16), ElementsAreArray(expected));
    Stop();
    // The quoted value ends in its line feed, so the quote spans two lines.
    const std::vector<std::string> output = Lines(ReadFile(kOutput));
    ASSERT_GE(output.size(), 4u);
    EXPECT_THAT(std::vector<std::string>(output.begin(), output.begin() + 4),
                testing::ElementsAre("Unsuccessful write of \"0", "\" to " + full + ": -1",
                                     "Unsuccessful write of \"127", "\" to " + full + ": -1"));
}

TEST_F(LedFlasher, WithoutAKnownBoardLogsOnceAndIdles) {
    MakeBoard("zorro");
    Start();
    // The line comes once the program has looked for its board, which under
    // emulation and load can take longer than the idle time watched below.
    (void)simtest::WaitUntil([] { return !simtest::Syslog().empty(); });
    const double until = simtest::RealSeconds() + 0.1;  // 10 simulated seconds
    while (simtest::RealSeconds() < until) {
        std::this_thread::yield();
    }
    EXPECT_EQ(kill(pid_, 0), 0) << "the flasher must stay until it is stopped";
    EXPECT_THAT(simtest::Syslog(),
                testing::ElementsAre("info Unable to find board to toggle LED's"));
    EXPECT_THAT(Lines(ReadFile(kLedRecord)), IsEmpty());
}

struct ProbeCase {
    std::string name;
    std::vector<std::string> boards;  // laid out in full
    std::string unreadable;           // a board whose probe cannot be opened
    std::string expected;
};

const ProbeCase kProbeCases[] = {
    {"FourthBoardAfterThreeFailedProbes", {"quelm_mkII"}, "", "quelm_mkII"},
    {"EarlierBoardWins", {"ostavir", "tollo"}, "", "tollo"},
    {"LastBoard", {"pimbra"}, "", "pimbra"},
    {"UnopenableProbeIsPassedOver", {"brask", "vunt"}, "brask", "vunt"},
};

class LedFlasherProbe : public LedFlasher, public testing::WithParamInterface<ProbeCase> {};

TEST_P(LedFlasherProbe, FirstWritesGoToTheFoundBoard) {
    for (const std::string& board : GetParam().boards) {
        MakeBoard(board);
    }
    if (!GetParam().unreadable.empty()) {
        const std::string probe = std::string(kLeds) + GetParam().unreadable + ":green:status";
        ASSERT_EQ(chmod(probe.c_str(), 0), 0);  // root inside has no capabilities
    }
    Start();
    const std::vector<std::string> expected = ExpectedWrites(GetParam().expected, 1);
    EXPECT_THAT(Writes(16), ElementsAreArray(expected.data(), 16));
}

INSTANTIATE_TEST_SUITE_P(LedFlasher, LedFlasherProbe, testing::ValuesIn(kProbeCases),
                         simtest::CaseName());

TEST(LedFlasherFunctions, FileExistsOpensRatherThanTestsTheType) {
    WriteFile("/tmp/plain", "x");
    EXPECT_TRUE(FileExists("/tmp/plain"));
    EXPECT_TRUE(FileExists("/tmp"));
    EXPECT_TRUE(FileExists("/dev/null"));
    EXPECT_FALSE(FileExists(""));
    EXPECT_FALSE(FileExists("/tmp/missing"));
    ASSERT_EQ(chmod("/tmp/plain", 0), 0);
    EXPECT_FALSE(FileExists("/tmp/plain"));
}

TEST(LedFlasherFunctions, FindBoardLeavesTheNameWhenNoneMatches) {
    std::string board = "unchanged";
    EXPECT_FALSE(find_board(board));
    EXPECT_EQ(board, "unchanged");
    MakeBoard("merrin");
    ASSERT_TRUE(find_board(board));
    EXPECT_EQ(board, "merrin");
}

TEST(LedFlasherFunctions, BrightnessWritesReportTheirOutcome) {
    MakeBoard("vunt");
    EXPECT_TRUE(set_led_color_brightness("vunt", "signal", "green", 127 + 256));  // low 8 bits
    EXPECT_EQ(ReadFile(Brightness("vunt", "green", "signal")), "127\n");
    EXPECT_TRUE(set_led_brightness(Brightness("vunt", "red", "signal"), 255));
    EXPECT_EQ(ReadFile(Brightness("vunt", "red", "signal")), "255\n");
    EXPECT_FALSE(set_led_brightness("/sys/class/leds/missing/brightness", 0));
    EXPECT_FALSE(set_led_brightness("/dev/full", 0));
}

}  // namespace
