// PID 1 of the simulated router.
//
// Runs the command it is given and, until that command ends:
//  - reaps every orphan, as the router's init does, so that stopped
//    background programs do not linger as zombies;
//  - records each syslog message sent to /dev/log as "<priority> <text>"
//    in /sim/syslog;
//  - with /sim/watchdog-enabled set to 1, plays the SoC watchdog: once the
//    count word at offset 0x50 of the register block in /dev/mem changes,
//    the router is reset when that many simulated milliseconds have passed.
//  - in the namespaced router, serves the local user: a command sent to /sim/local-user (by
//    /sim/as-local-user) runs through the shell as uid and gid 4242, with no
//    supplementary groups, on the sender's standard streams. Only that
//    server keeps the power to change its ids, which it drops with the
//    change; PID 1 drops it before it starts the command, so that nothing
//    of the router runs with it.
// It exits with the command's status (128 + signal when killed), or 124 when
// the watchdog reset the router. Leaving PID 1 ends every other process.
//
// In the virtual router (SIMROUTER_VM names the finishing script) it is the
// kernel's PID 1 and ends with the machine instead: every other process is
// killed, the script records the status and the simulator's records for the
// host, and the machine powers off, its flash synced, or, when the watchdog
// resets the router, restarts at once without a sync, as the board does.
// There it also records the flash's use in /sim/vm/flash-use, a line at
// the start, at each change of the mounts (a remount of / to another
// compression, however it was made) and at the end:
// "<moment> <free bytes> <size bytes> <mount options of />".
//
// sim-init itself runs on real time, so that its waits are not accelerated;
// the command and its children get simulated time through SIMROUTER_PRELOAD.

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/reboot.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "LocalUser.h"
#include "WatchdogCount.h"

namespace {

constexpr const char* kSyslogSocket = "/dev/log";
constexpr const char* kSyslogRecord = "/sim/syslog";
constexpr const char* kWatchdogEnabled = "/sim/watchdog-enabled";
constexpr int kWatchdogResetStatus = 124;

const char* const kPriorityNames[] = {"emerg",   "alert",  "crit", "err",
                                      "warning", "notice", "info", "debug"};

// "<PRI>Mmm dd hh:mm:ss tag: text" as the C library's syslog sends it.
void RecordSyslogMessage(const char* data, size_t length) {
    std::string message(data, length);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\0')) {
        message.pop_back();
    }
    int priority = 0;
    size_t pos = 0;
    if (message.size() > 2 && message[0] == '<') {
        const size_t close = message.find('>');
        if (close != std::string::npos) {
            priority = std::atoi(message.c_str() + 1);
            pos = close + 1;
        }
    }
    constexpr size_t kStampLength = 16;  // "Mmm dd hh:mm:ss "
    std::string text = message.substr(std::min(message.size(), pos + kStampLength));
    const size_t tagEnd = text.find(": ");
    if (tagEnd != std::string::npos) {
        text.erase(0, tagEnd + 2);
    }
    FILE* record = std::fopen(kSyslogRecord, "a");
    if (record == nullptr) {
        return;
    }
    std::fprintf(record, "%s %s\n", kPriorityNames[priority & 7], text.c_str());
    std::fclose(record);
}

int OpenSyslogSocket() {
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, kSyslogSocket, sizeof(address.sun_path) - 1);
    unlink(kSyslogSocket);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    chmod(kSyslogSocket, 0666);
    return fd;
}

void DrainSyslog(int fd) {
    char buffer[8192];
    for (;;) {
        const ssize_t n = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n <= 0) {
            return;
        }
        RecordSyslogMessage(buffer, static_cast<size_t>(n));
    }
}

bool WatchdogEnabled() {
    FILE* f = std::fopen(kWatchdogEnabled, "r");
    if (f == nullptr) {
        return false;
    }
    const int c = std::fgetc(f);
    std::fclose(f);
    return c == '1';
}

double RealMilliseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}

struct Watchdog {
    volatile uint32_t* count = nullptr;
    uint32_t preset = 0;
    double rate = 100;      // the launcher's default; SIMROUTER_RATE tells
    double startedAt = -1;  // real ms when the count was written
    uint32_t written = 0;

    void Open() {
        count = simrouter::MapWatchdogCount();
        if (count == nullptr) {
            return;
        }
        preset = *count;
        const char* r = std::getenv("SIMROUTER_RATE");
        if (r != nullptr && std::atof(r) > 0) {
            rate = std::atof(r);
        }
    }

    // True once the count has been written: the board will reset.
    bool Armed() {
        (void)Expired();
        return startedAt >= 0;
    }

    // True when the board would reset now.
    bool Expired() {
        if (count == nullptr) {
            return false;
        }
        if (startedAt < 0) {
            if (*count == preset) {
                return false;
            }
            written = *count;
            startedAt = RealMilliseconds();
            std::printf("simrouter: watchdog count set to %u ms\n", written);
            std::fflush(stdout);
        }
        return (RealMilliseconds() - startedAt) * rate >= written;
    }
};

constexpr const char* kMounts = "/proc/self/mounts";
constexpr const char* kFlashUse = "/sim/vm/flash-use";

// The mount options of / as the kernel shows them, the last mount there.
std::string RootOptions() {
    FILE* mounts = std::fopen(kMounts, "r");
    if (mounts == nullptr) {
        return "?";
    }
    std::string options = "?";
    char device[4096];
    char point[4096];
    char type[256];
    char found[4096];
    while (std::fscanf(mounts, "%4095s %4095s %255s %4095s %*d %*d", device, point, type, found) ==
           4) {
        if (std::strcmp(point, "/") == 0) {
            options = found;
        }
    }
    std::fclose(mounts);
    return options;
}

void RecordFlashUse(const char* moment) {
    struct statvfs root {};
    if (statvfs("/", &root) != 0) {
        return;
    }
    FILE* record = std::fopen(kFlashUse, "a");
    if (record == nullptr) {
        return;
    }
    std::fprintf(record, "%s %llu %llu %s\n", moment,
                 static_cast<unsigned long long>(root.f_bavail) * root.f_frsize,
                 static_cast<unsigned long long>(root.f_blocks) * root.f_frsize,
                 RootOptions().c_str());
    std::fclose(record);
}

// The end of the virtual router: ENDING is "ended" or "reset".
[[noreturn]] void EndMachine(const char* finish, const char* ending, int status) {
    RecordFlashUse("end");
    kill(-1, SIGKILL);
    while (wait(nullptr) > 0 || errno == EINTR) {
    }
    const std::string statusText = std::to_string(status);
    const pid_t script = fork();
    if (script == 0) {
        execl("/sim/vm/busybox", "sh", finish, ending, statusText.c_str(), nullptr);
        _exit(127);
    }
    int scriptStatus = 0;
    waitpid(script, &scriptStatus, 0);
    if (std::strcmp(ending, "reset") == 0) {
        reboot(RB_AUTOBOOT);
    }
    sync();
    reboot(RB_POWER_OFF);
    for (;;) {
        pause();
    }
}

// The powers the launcher leaves PID 1 for the local user's server alone.
constexpr int kIdPowers[] = {CAP_SETUID, CAP_SETGID, CAP_SETPCAP};  // CAP_SETPCAP last
constexpr const char* kLocalUserShells[] = {"/sim/real/sh", "/bin/sh"};

// Drops kIdPowers from every set of this process, so that no program it
// starts can have them again.
bool DropIdPowers() {
    for (const int power : kIdPowers) {
        if (prctl(PR_CAPBSET_DROP, power, 0, 0, 0) != 0 && errno != EINVAL) {
            return false;
        }
    }
    (void)prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0) {
        return false;
    }
    for (const int power : kIdPowers) {
        const uint32_t bit = ~(1u << (power % 32));
        data[power / 32].effective &= bit;
        data[power / 32].permitted &= bit;
        data[power / 32].inheritable &= bit;
    }
    return syscall(SYS_capset, &header, data) == 0;
}

// Runs one request of the connection: the command with the three streams
// that came with it; answers with its wait status.
void ServeLocalUser(int connection) {
    char command[simrouter::kLocalUserCommandMax + 1] = {};
    char control[CMSG_SPACE(3 * sizeof(int))] = {};
    iovec data{command, simrouter::kLocalUserCommandMax};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    const ssize_t n = recvmsg(connection, &message, MSG_CMSG_CLOEXEC);
    const cmsghdr* streams = CMSG_FIRSTHDR(&message);
    if (n <= 0 || (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 || streams == nullptr ||
        streams->cmsg_type != SCM_RIGHTS || streams->cmsg_len != CMSG_LEN(3 * sizeof(int))) {
        return;
    }
    int fds[3];
    std::memcpy(fds, CMSG_DATA(streams), sizeof(fds));
    const pid_t shell = fork();
    if (shell == 0) {
        for (int i = 0; i < 3; ++i) {
            dup2(fds[i], i);
        }
        // On real time: libfaketime's shared state is root's.
        setenv("HOME", "/", 1);
        for (const char* sh : kLocalUserShells) {
            execl(sh, "sh", "-c", command, static_cast<char*>(nullptr));
        }
        _exit(127);
    }
    int status = 127 << 8;
    if (shell > 0) {
        while (waitpid(shell, &status, 0) < 0 && errno == EINTR) {
        }
    }
    (void)send(connection, &status, sizeof(status), MSG_NOSIGNAL);
}

// The local user's server: binds its socket as root, open to all, then
// becomes the local user for good and answers each connection in a process
// of its own.
void StartLocalUser() {
    if (fork() != 0) {
        return;
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, simrouter::kLocalUserSocket, sizeof(address.sun_path) - 1);
    const gid_t id = simrouter::kLocalUserId;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        chmod(simrouter::kLocalUserSocket, 0666) != 0 || listen(fd, 16) != 0 ||
        setgroups(0, nullptr) != 0 || setresgid(id, id, id) != 0 || setresuid(id, id, id) != 0) {
        std::fprintf(stderr, "sim-init: no local user: %s\n", std::strerror(errno));
        _exit(1);
    }
    std::signal(SIGCHLD, SIG_IGN);  // the connections' processes reap themselves
    for (;;) {
        const int connection = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            continue;
        }
        if (fork() == 0) {
            std::signal(SIGCHLD, SIG_DFL);
            ServeLocalUser(connection);
            _exit(0);
        }
        close(connection);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: sim-init COMMAND [ARG...]\n");
        return 2;
    }
    const char* finish = std::getenv("SIMROUTER_VM");
    // In the virtual router, a machine of its own, PID 1 is root with every
    // power and serves no local user.
    if (finish == nullptr) {
        StartLocalUser();
        if (!DropIdPowers()) {
            std::fprintf(stderr, "sim-init: cannot drop the power to change ids: %s\n",
                         std::strerror(errno));
            return 2;
        }
    }
    const int syslogFd = OpenSyslogSocket();
    // The kernel marks the mount table changed with POLLPRI.
    const int mountsFd = finish != nullptr ? open(kMounts, O_RDONLY | O_CLOEXEC) : -1;
    if (finish != nullptr) {
        RecordFlashUse("start");
    }
    Watchdog watchdog;
    if (WatchdogEnabled()) {
        watchdog.Open();
    }

    // SIGCHLD through a descriptor, so that an orphan is reaped the moment it
    // ends: kill_process probes for it on accelerated time.
    sigset_t childSignal;
    sigemptyset(&childSignal);
    sigaddset(&childSignal, SIGCHLD);
    sigprocmask(SIG_BLOCK, &childSignal, nullptr);
    const int childFd = signalfd(-1, &childSignal, SFD_CLOEXEC | SFD_NONBLOCK);

    const pid_t child = fork();
    if (child < 0) {
        std::perror("sim-init: fork");
        return 2;
    }
    if (child == 0) {
        sigprocmask(SIG_UNBLOCK, &childSignal, nullptr);
        // The router's init starts its programs with every signal at its
        // default action; the launcher's shells leave SIGINT and SIGQUIT
        // ignored, as a background command of a shell has them.
        for (int signal = 1; signal < NSIG; ++signal) {
            std::signal(signal, SIG_DFL);  // fails only for those that cannot be set
        }
        const char* preload = std::getenv("SIMROUTER_PRELOAD");
        if (preload != nullptr) {
            setenv("LD_PRELOAD", preload, 1);
        }
        execvp(argv[1], argv + 1);
        std::fprintf(stderr, "sim-init: cannot run %s: %s\n", argv[1], std::strerror(errno));
        _exit(127);
    }

    int status = 0;
    bool childEnded = false;
    bool reported = false;
    for (;;) {
        pollfd fds[3] = {{syslogFd, POLLIN, 0}, {childFd, POLLIN, 0}, {mountsFd, POLLPRI, 0}};
        // The watchdog count is plain memory: look at it every few ms.
        const int timeout = watchdog.count != nullptr ? 5 : 1000;
        if (poll(fds, 3, timeout) > 0) {
            if ((fds[2].revents & (POLLPRI | POLLERR)) != 0) {
                RecordFlashUse("remount");
            }
            if ((fds[0].revents & POLLIN) != 0) {
                DrainSyslog(syslogFd);
            }
            if ((fds[1].revents & POLLIN) != 0) {
                signalfd_siginfo info{};
                while (read(childFd, &info, sizeof(info)) == sizeof(info)) {
                }
            }
        }
        for (;;) {
            int s = 0;
            const pid_t reaped = waitpid(-1, &s, WNOHANG);
            if (reaped <= 0) {
                break;
            }
            if (reaped == child) {
                status = s;
                childEnded = true;
            }
        }
        if (childEnded && !watchdog.Armed()) {
            break;
        }
        if (childEnded && !reported) {
            reported = true;
            std::printf("simrouter: command ended with status %d; waiting for the watchdog\n",
                        WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status));
            std::fflush(stdout);
        }
        if (watchdog.Expired()) {
            if (syslogFd >= 0) {
                DrainSyslog(syslogFd);
            }
            std::printf("simrouter: watchdog reset the router\n");
            std::fflush(stdout);
            if (finish != nullptr) {
                EndMachine(finish, "reset", kWatchdogResetStatus);
            }
            return kWatchdogResetStatus;
        }
    }
    if (syslogFd >= 0) {
        DrainSyslog(syslogFd);
    }
    const int exitStatus = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    if (finish != nullptr) {
        EndMachine(finish, "ended", exitStatus);
    }
    return exitStatus;
}
