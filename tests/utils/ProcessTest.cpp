// Finding and stopping processes by their command line, with real processes.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "support/SimRouter.h"
#include "upgrader/utils/Process.h"

using vexo::upgrader::utils::check_process;
using vexo::upgrader::utils::kill_process;

namespace {

// Starts `program` (a copy of sleep) in the background through the shell, as
// the upgrader starts its helpers, so that PID 1 reaps it when it ends.
pid_t StartInBackground(const std::string& program, const std::string& arguments,
                        const std::string& shellPrefix = "") {
    // Each test copies sleep to a path of its own, because that path begins the command line by
    // which the process is found and stopped.
    EXPECT_EQ(simtest::Shell("cp /sim/real/sleep " + program), 0);
    // The & lets the shell return at once, so its 0 says only that the line was run. The pid comes
    // from the wait below, which looks for path and arguments together.
    EXPECT_EQ(simtest::Shell(shellPrefix + program + " " + arguments + " > /dev/null &"), 0);
    return simtest::WaitForProcess(program + " " + arguments);
}

// The calls under test stand inside the action with their own EXPECT, so one statement checks both
// the result and the exact text printed.
std::string Stdout(const std::function<void()>& action) {
    testing::internal::CaptureStdout();
    action();
    return testing::internal::GetCapturedStdout();
}

TEST(Process, CheckProcessMatchesAPrefixOfTheJoinedCommandLine) {
    const pid_t pid = StartInBackground("/tmp/watchdog-feeder", "600");
    ASSERT_NE(pid, 0);
    EXPECT_EQ(check_process("/tmp/watchdog-feeder"), pid);
    EXPECT_EQ(check_process("/tmp/watchdog-feeder 600"), pid);
    // Trailing blanks, tabs and newlines of the name do not count.
    EXPECT_EQ(check_process("/tmp/watchdog-feeder  \t\n"), pid);
    EXPECT_EQ(check_process("/tmp/watchdog"), pid) << "a prefix of the program path matches";
    // The name may be shorter than the command line but not longer: "600" is no match for "6000".
    EXPECT_EQ(check_process("/tmp/watchdog-feeder 6000"), 0);
    EXPECT_EQ(check_process("watchdog-feeder"), 0) << "another form of the path";
}

TEST(Process, CheckProcessComparesNamesLongerThanSixtyFourCharacters) {
    const std::string program = "/tmp/led-flasher";
    // sleep takes "600 0.000...01" as 600 s and a little more.
    const std::string common = "600 0." + std::string(70, '0');
    // The path, a space and the common part make 16 + 1 + 76 = 93 characters, so the two names
    // below differ only in the 94th.
    const pid_t pid = StartInBackground(program, common + "1");
    ASSERT_NE(pid, 0);
    EXPECT_EQ(check_process((program + " " + common + "1").c_str()), pid);
    EXPECT_EQ(check_process((program + " " + common + "2").c_str()), 0);
}

TEST(Process, CheckProcessWithoutAName) {
    EXPECT_EQ(Stdout([] { EXPECT_EQ(check_process(""), 0); }), "Util: no command specified\n");
    EXPECT_EQ(Stdout([] { EXPECT_EQ(check_process("  \n"), 0); }), "Util: no command specified\n");
}

TEST(Process, KillProcessOfNothingRunningSendsNothing) {
    EXPECT_EQ(Stdout([] { EXPECT_EQ(kill_process("/tmp/not-running", true, nullptr, true), 0); }),
              "");
}

TEST(Process, KillProcessWaitsForTheProcessToEnd) {
    ASSERT_NE(StartInBackground("/tmp/led-flasher", "600"), 0);
    // The result is 1 when the process ended during the wait. The third argument is the tag before
    // the message; with nullptr it is "Util".
    EXPECT_EQ(Stdout([] { EXPECT_EQ(kill_process("/tmp/led-flasher", true, "Upg", true), 1); }),
              "Upg: sending SIGTERM to /tmp/led-flasher\n");
    EXPECT_EQ(check_process("/tmp/led-flasher"), 0);
}

TEST(Process, KillProcessWithoutWaitReportsTheSignal) {
    // A child of the test, so that the test sees what ended it.
    ASSERT_EQ(simtest::Shell("cp /sim/real/sleep /tmp/led-flasher"), 0);
    // waitpid works only on a child of the caller, so StartInBackground would not do here.
    const pid_t pid = simtest::Spawn({"/tmp/led-flasher", "600"});
    ASSERT_EQ(simtest::WaitForProcess("/tmp/led-flasher 600"), pid);
    // Without the wait the result is 0 although a signal went out.
    EXPECT_EQ(kill_process("/tmp/led-flasher", false, nullptr, false), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "status " << status;
}

TEST(Process, KillProcessSendsSigkillAfterElevenProbes) {
    // SIGTERM ignored by the shell is ignored by the program it runs too.
    ASSERT_NE(StartInBackground("/tmp/stubborn", "600", "trap '' TERM; "), 0);
    const double started = simtest::RealSeconds();
    // The result is 0 here too: the process outlasted the wait, and its end after SIGKILL is not
    // reported.
    EXPECT_EQ(Stdout([] { EXPECT_EQ(kill_process("/tmp/stubborn", true, nullptr, true), 0); }),
              "Util: sending SIGTERM to /tmp/stubborn\nUtil: sending SIGKILL to /tmp/stubborn\n");
    EXPECT_LT(simtest::RealSeconds() - started, 5) << "the 11 s wait runs on simulated time";
    // SIGKILL may take effect a little after the call returns. The count bounds the polling, so a
    // process that stays fails the last check instead of hanging the test.
    for (int i = 0; i < 100000 && check_process("/tmp/stubborn") != 0; ++i) {
        usleep(100);
    }
    EXPECT_EQ(check_process("/tmp/stubborn"), 0);
}

}  // namespace
