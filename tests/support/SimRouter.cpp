/*
 * Gives tests inside the simulated router their view of it and their hold on it. The journal,
 * syslog record, clock setting and tool statuses are plain files under /sim, so ReadFile,
 * WriteFile and Lines carry most of the traffic. Waiting is done by polling against RealSeconds,
 * so a clock changed through SetClock does not move the deadlines. Failures go to GoogleTest:
 * helpers that return a value cannot use ASSERT macros, so they record the failure with EXPECT and
 * still return.
 */
#include "support/SimRouter.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

extern char** environ;

namespace simtest {

namespace {

constexpr const char* kMarker = "/.simrouter";
constexpr const char* kInit = "/sim/sim-init";
constexpr const char* kJournal = "/sim/journal";
constexpr const char* kSyslog = "/sim/syslog";
constexpr const char* kClock = "/sim/faketime";

// Makes every prefix that ends before a slash, skipping the leading one: "/a/b/c" makes "/a" and
// "/a/b", not "/a/b/c". Results are ignored because a parent usually exists already; a real
// failure surfaces when the caller opens the file.
void MakeParents(const std::string& path) {
    for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
        (void)mkdir(path.substr(0, pos).c_str(), 0755);
    }
}

}  // namespace

// Needs both signs: a regular file as marker (lstat, so a symlink does not count) and the
// simulator's init running as PID 1.
bool InsideSimRouter() {
    struct stat marker {};
    if (lstat(kMarker, &marker) != 0 || !S_ISREG(marker.st_mode)) {
        return false;
    }
    // readlink adds no terminator, so the zeroed last byte, kept out of its reach, ends the
    // string.
    char exe[64] = {};
    const ssize_t n = readlink("/proc/1/exe", exe, sizeof(exe) - 1);
    return n > 0 && std::strcmp(exe, kInit) == 0;
}

// A file that cannot be opened reads as an empty string, the same as an empty one. Reading to the
// end instead of asking for the size matters under /proc, where files report size 0.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void WriteFile(const std::string& path, const std::string& content, mode_t mode) {
    MakeParents(path);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
    ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
    // The umask trims the mode given to open, which in any case applies only to a file being
    // created; chmod sets the exact mode on new and existing files alike.
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

// lstat does not follow links, so a dangling symlink counts as existing.
bool PathExists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// Leaves out every name that starts with a dot, not just "." and "..". The order is readdir's,
// unsorted, and a folder that cannot be opened gives an empty list.
std::vector<std::string> DirectoryEntries(const std::string& path) {
    std::vector<std::string> names;
    if (DIR* dir = opendir(path.c_str())) {
        while (const dirent* entry = readdir(dir)) {
            if (entry->d_name[0] != '.') {
                names.push_back(entry->d_name);
            }
        }
        closedir(dir);
    }
    return names;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> Journal() { return Lines(ReadFile(kJournal)); }

void ClearJournal() { WriteFile(kJournal, ""); }

void SetToolStatus(const std::string& tool, int status) {
    WriteFile("/sim/status/" + tool, std::to_string(status) + "\n");
}

std::vector<std::string> Syslog() {
    // Datagrams on /dev/log arrive in order: once a marker sent now has been
    // recorded, so has every message sent before it.
    const std::string marker =
        "simtest-sync-" + std::to_string(getpid()) + "-" +
        std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    syslog(LOG_DEBUG, "%s", marker.c_str());
    const double deadline = RealSeconds() + kShowSeconds;
    for (;;) {
        std::vector<std::string> lines = Lines(ReadFile(kSyslog));
        for (size_t i = 0; i < lines.size(); ++i) {
            // Searches within the line because the recorded text follows a priority word, as in
            // "err something failed".
            if (lines[i].find(marker) != std::string::npos) {
                lines.erase(lines.begin() + static_cast<long>(i));
                // Earlier markers of this process are bookkeeping too.
                std::vector<std::string> messages;
                for (const std::string& line : lines) {
                    if (line.find("simtest-sync-") == std::string::npos) {
                        messages.push_back(line);
                    }
                }
                return messages;
            }
        }
        if (RealSeconds() > deadline) {
            ADD_FAILURE() << "syslog catcher did not record the sync marker";
            // After a timeout the lines come back unfiltered, so earlier markers may be among
            // them.
            return lines;
        }
        std::this_thread::yield();
    }
}

void SetClock(const std::string& when) { WriteFile(kClock, when + "\n"); }

double RealSeconds() {
    // The kernel's uptime is the one clock that simulated time leaves alone.
    std::istringstream uptime(ReadFile("/proc/uptime"));
    double seconds = 0;
    uptime >> seconds;
    return seconds;
}

uint64_t AvailableBytes(const std::string& path) {
    struct statvfs fs {};
    if (statvfs(path.c_str(), &fs) != 0) {
        return 0;
    }
    // Widened before multiplying: where both fields are 32 bits, 1048576 blocks of 4096 bytes
    // would wrap to 0.
    return static_cast<uint64_t>(fs.f_bavail) * fs.f_bsize;
}

// Leaves exactly freeBytes available by reserving the rest in one file: with 100 MiB available and
// 40 MiB asked for, the filler takes 60 MiB. An earlier filler is removed first, so repeated calls
// do not add up. The returned path lets the caller free the space again.
std::string FillToFreeSpace(const std::string& path, uint64_t freeBytes) {
    const std::string filler = (path == "/" ? std::string() : path) + "/.simtest-filler";
    (void)unlink(filler.c_str());
    sync();
    const uint64_t available = AvailableBytes(path);
    EXPECT_GE(available, freeBytes) << "not enough room on " << path;
    if (available > freeBytes) {
        const int fd = open64(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0);
        // /sim/big holds more than a 32-bit off_t of the router's target counts.
        EXPECT_EQ(posix_fallocate64(fd, 0, static_cast<off64_t>(available - freeBytes)), 0);
        close(fd);
    }
    sync();
    EXPECT_EQ(AvailableBytes(path), freeBytes) << "free space of " << path;
    return filler;
}

// argv must not be empty, and argv[0] must be a path, since posix_spawn does not search PATH. The
// child belongs to the caller, who has to wait for it.
pid_t Spawn(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ), 0) << argv[0];
    return pid;
}

FileEvents::FileEvents(const std::vector<std::string>& directories)
    : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(fd_, 0) << std::strerror(errno);
    for (const std::string& directory : directories) {
        const int watch = inotify_add_watch(fd_, directory.c_str(),
                                            IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM);
        EXPECT_GE(watch, 0) << directory << ": " << std::strerror(errno);
        directories_[watch] = directory;
    }
}

FileEvents::~FileEvents() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

// Returns what has queued up since the last call without blocking; the read fails once the queue
// is empty. Renaming a to b in a watched /tmp gives "-/tmp/a", then "+/tmp/b".
std::vector<std::string> FileEvents::Take() {
    std::vector<std::string> events;
    alignas(inotify_event) char buffer[65536];
    ssize_t n = 0;
    // The kernel queues each event whole, in order, until it is read.
    while ((n = read(fd_, buffer, sizeof(buffer))) > 0) {
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            EXPECT_EQ(event->mask & IN_Q_OVERFLOW, 0u) << "events were lost";
            // Events without a name, such as a queue overflow, concern no entry of a watched
            // folder.
            if (event->len > 0) {
                const bool appeared = (event->mask & (IN_CREATE | IN_MOVED_TO)) != 0;
                events.push_back((appeared ? "+" : "-") + directories_[event->wd] + "/" +
                                 event->name);
            }
            // Records vary in length: len counts the name with its padding, so the next one starts
            // right after it.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    return events;
}

void BindSocket(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0) << path;
    ASSERT_EQ(listen(fd, 1), 0);
}

bool WaitUntil(const std::function<bool()>& shown) {
    const double deadline = RealSeconds() + kShowSeconds;
    while (!shown()) {
        if (RealSeconds() > deadline) {
            // One last look, in case the condition came true while this process was not scheduled.
            return shown();
        }
        std::this_thread::yield();
    }
    return true;
}

// Matches by prefix, with arguments joined by spaces: "/sim/real/sleep 0" finds that command, but
// would also find "/sim/real/sleep 05". Returns the first match, or 0 if there is none.
pid_t FindProcess(const std::string& start) {
    for (const std::string& entry : DirectoryEntries("/proc")) {
        if (entry.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        // Empty for kernel threads and for processes that have ended.
        std::string commandLine = ReadFile("/proc/" + entry + "/cmdline");
        std::replace(commandLine.begin(), commandLine.end(), '\0', ' ');
        if (!commandLine.empty() && commandLine.compare(0, start.size(), start) == 0) {
            return static_cast<pid_t>(std::strtol(entry.c_str(), nullptr, 10));
        }
    }
    return 0;
}

pid_t WaitForProcess(const std::string& name) {
    pid_t pid = 0;
    (void)WaitUntil([&] { return (pid = FindProcess(name)) != 0; });
    return pid;
}

// Gives -1 when the shell did not exit normally. Only the shell is waited for, so a command ending
// in "&" returns at once and leaves its child to PID 1.
int Shell(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int AsLocalUser(const std::string& command) {
    const pid_t pid = Spawn({kAsLocalUser, command});
    int status = 0;
    // The pid is checked first because waitpid with 0 or a negative number would wait for other
    // children.
    if (pid <= 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

// Strips the time stamp, whose day has no leading zero: "2026111 09:05:00 - started" (1 November)
// gives "started". With "20261112" the single-digit day fails at the missing space, and the match
// falls back to day 12.
std::vector<std::string> UpgradeLogMessages(const std::string& path) {
    static const std::regex stamp(
        R"(^\d{4}(0[1-9]|1[0-2])([1-9]|[12]\d|3[01]) ([01]\d|2[0-3]):[0-5]\d:([0-5]\d|60) - )");
    std::vector<std::string> messages;
    for (const std::string& line : Lines(ReadFile(path))) {
        std::smatch match;
        if (std::regex_search(line, match, stamp)) {
            messages.push_back(match.suffix());
        } else {
            // A continuation line of an entry with an embedded line feed.
            messages.push_back("(continued) " + line);
        }
    }
    return messages;
}

}  // namespace simtest
