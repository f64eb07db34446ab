// Helpers for tests that run inside the simulated router.
//
// Every test program links SimTestMain.cpp, which refuses to run anything
// outside a simulated router. These helpers lay out files at the router's
// absolute paths and read what the router's stand-ins recorded under /sim.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace simtest {

// True inside a simulated router: its marker is at the root and PID 1 is its
// init. The router's paths are then the simulated root's, never the host's.
bool InsideSimRouter();

// Whole-file helpers; WriteFile creates missing parent directories.
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644);
bool PathExists(const std::string& path);  // lstat: links count, dangling too
// Names in a directory, without those beginning with ".".
std::vector<std::string> DirectoryEntries(const std::string& path);
std::vector<std::string> Lines(const std::string& text);

// Commands recorded by the stand-ins and shell-tool wrappers, in order.
std::vector<std::string> Journal();
void ClearJournal();
// Exit status of a stand-in tool ("mount", "mtd_debug", ...) from now on.
void SetToolStatus(const std::string& tool, int status);

// What appears in and leaves the given directories from construction on, in
// the order it happened, as the kernel reports it: "+PATH" for a name created
// or moved in, "-PATH" for one removed or moved away. The steps of a program
// that run no command (a rename, an unlink) show their order here.
class FileEvents {
public:
    explicit FileEvents(const std::vector<std::string>& directories);
    ~FileEvents();
    FileEvents(const FileEvents&) = delete;
    FileEvents& operator=(const FileEvents&) = delete;

    // The events since the last call; fails the test when some were lost.
    std::vector<std::string> Take();

private:
    int fd_ = -1;
    std::map<int, std::string> directories_;  // by watch descriptor
};

// Syslog messages recorded so far, each "<priority> <text>" ("err ...").
// Waits until every message sent before the call has been recorded.
std::vector<std::string> Syslog();

// Sets the simulated local clock of every process at its next clock call:
// "2026-11-01 00:00:00" stops it there, "+0 x100" runs it 100 times faster
// from now (the default), "@2026-11-01 00:00:00 x100" starts each process
// there and runs it fast. Sleeps are shortened by the same rate.
void SetClock(const std::string& when);

// Seconds of real time since boot, for bounding how long a test really took.
double RealSeconds();

// Fills the filesystem of `path` so that exactly `freeBytes` (a multiple of
// its block size) remain available; returns the filler's path.
std::string FillToFreeSpace(const std::string& path, uint64_t freeBytes);
uint64_t AvailableBytes(const std::string& path);

// Real seconds a test waits at most for a background program to show what
// it does (its record in /sim, an LED write, its process in /proc). Started
// under emulation on a loaded machine a program of the build takes seconds;
// a wait ends as soon as the program shows.
inline constexpr double kShowSeconds = 60;

// Waits, up to kShowSeconds, until shown() is true; returns its last answer.
bool WaitUntil(const std::function<bool()>& shown);

// Starts a program in the background with the given argv; returns its pid.
pid_t Spawn(const std::vector<std::string>& argv);

// Id of a process whose command line (its arguments joined by spaces) begins
// with `start`, or 0. Read from /proc here rather than with the library's
// check_process, which is under test: a fault there must not hide itself.
pid_t FindProcess(const std::string& start);

// Waits (up to kShowSeconds) until FindProcess(name) finds a process;
// returns its pid, or 0.
pid_t WaitForProcess(const std::string& name);

// Binds a socket at path and listens on it, as a local server leaves one;
// the socket stays open for the rest of the test.
void BindSocket(const std::string& path);

// Runs a command through /bin/sh and returns its exit status.
int Shell(const std::string& command);

// The router's local user, a person with a shell who is not root, as a real
// process of theirs: /sim/as-local-user runs a command through the shell as
// uid and gid kLocalUser, so that the sticky bit, modes and protected hard
// links apply to it as on a router. Returns the command's exit status
// (-1 when it did not exit). Their shell's tools are this machine's
// unwrapped ones (ln, mkdir, chmod, stat, /sim/real/mv), on real time.
inline constexpr uid_t kLocalUser = 4242;
inline constexpr const char* kAsLocalUser = "/sim/as-local-user";
int AsLocalUser(const std::string& command);

// Upgrade log lines with their time stamps removed; fails the test when a
// stamp does not have the log's format.
std::vector<std::string> UpgradeLogMessages(const std::string& path = "/tmp/upgrade_log");

// Names parameterised cases after the `name` member of their table row.
struct CaseName {
    template <typename T>
    std::string operator()(const testing::TestParamInfo<T>& info) const {
        return info.param.name;
    }
};

}  // namespace simtest
