/*
 * Finds a process by matching the start of its command line in /proc, and stops it with SIGTERM,
 * followed by SIGKILL if it is asked to wait and the process lingers. kill_process takes its
 * target from check_process and works on that one pid, so a call deals with a single process even
 * when several match. No state is kept between calls.
 */
#include "upgrader/utils/Process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "upgrader/utils/Handles.h"

namespace vexo::upgrader::utils {

namespace {

// Command lines are compared over at least this many bytes, so that a name
// that is a program path still sees the start of the first argument.
constexpr size_t kMinimumCompare = 64;
constexpr int kWaitProbes = 11;
constexpr unsigned kProbeIntervalSeconds = 1;

bool IsTrailingSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Flushes so that a note shows before the signal or sleep that follows it.
void Note(const char* prefix, const char* text, const char* name) {
    std::printf("%s%s%s\n", prefix, text, name);
    std::fflush(stdout);
}

}  // namespace

pid_t check_process(const char* name) {
    const Directory proc(opendir("/proc"));
    if (!proc.IsOpen()) {
        std::printf("Util: unable to open the /proc directory, %s\n", std::strerror(errno));
        std::fflush(stdout);
        return 0;
    }
    size_t length = std::strlen(name);
    while (length > 0 && IsTrailingSpace(name[length - 1])) {
        --length;
    }
    if (length == 0) {
        std::printf("Util: no command specified\n");
        std::fflush(stdout);
        return 0;
    }

    // The buffer holds first the /proc path, then the command line. At 69 bytes or more it has
    // room for the path with its pid, and for the NUL added after a full read.
    const size_t readLimit = std::max(length, kMinimumCompare) + 4;
    std::vector<char> buffer(readLimit + 1);
    pid_t found = 0;
    while (const dirent* entry = readdir(proc.Get())) {
        if (!std::isdigit(static_cast<unsigned char>(entry->d_name[0]))) {
            continue;
        }
        std::snprintf(buffer.data(), buffer.size(), "/proc/%s/cmdline", entry->d_name);
        const FileDescriptor fd(open(buffer.data(), O_RDONLY | O_CLOEXEC));
        if (!fd.IsOpen()) {
            continue;
        }
        const ssize_t n = read(fd.Get(), buffer.data(), readLimit);
        if (n <= 0) {
            continue;  // kernel threads and ending processes
        }
        const size_t count = static_cast<size_t>(n);
        buffer[count] = '\0';
        // Arguments joined by spaces; the last byte read keeps its NUL.
        for (size_t i = 0; i + 1 < count; ++i) {
            if (buffer[i] == '\0') {
                buffer[i] = ' ';
            }
        }
        // The NUL ending a command line is compared too when the name is longer: "sh" gives count
        // 3, and its NUL differs from the "d" of "shd". Otherwise only the name's length counts,
        // so "shd" also finds "shdump".
        if (std::strncmp(buffer.data(), name, std::min(count, length)) == 0) {
            found = static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10));
            break;
        }
    }
    return found;
}

int kill_process(const char* name, bool wait, const char* tag, bool verbose) {
    const pid_t pid = check_process(name);
    // Zero must not reach kill, where it would signal the caller's whole process group.
    if (pid == 0) {
        return 0;
    }
    const char* prefix = tag != nullptr ? tag : "Util";
    if (verbose) {
        Note(prefix, ": sending SIGTERM to ", name);
    }
    const int sent = kill(pid, SIGTERM);
    if (!wait) {
        return sent == 0 ? 0 : -1;
    }
    // Signal 0 only tests for the pid. The first probe comes at once and a sleep follows each one
    // that succeeds, so SIGKILL comes about 11 seconds after SIGTERM.
    for (int probe = 0; probe < kWaitProbes; ++probe) {
        if (kill(pid, 0) != 0) {
            return 1;
        }
        sleep(kProbeIntervalSeconds);
    }
    if (verbose) {
        Note(prefix, ": sending SIGKILL to ", name);
    }
    return kill(pid, SIGKILL) == 0 ? 0 : -1;
}

}  // namespace vexo::upgrader::utils
