// Power cuts placed exactly, in the virtual router's cut campaign
// (workstation/vm/cuts.py). Preloaded into every process of the router only
// for a campaign, and inert without /sim/cut.
//
// Every call that changes the flash or makes a change of it durable (an open
// that creates or truncates, a write, a truncation or allocation, a rename,
// link, unlink, mkdir or rmdir, an fsync, fdatasync, sync or syncfs) is a
// step when its target is on the flash, the filesystem of "/" (the router's
// /tmp, /sim, /sys, /proc and /dev are not). The steps of all processes are
// numbered by one counter in a shared mapping of /sim/cut/counter.
//
// Without /sim/cut/plan the run is the campaign's recording: each step is
// appended to /sim/cut/record once made, and each program start too:
//   step NUMBER PID PPID COMMAND CALL LOG_SIZE RESULT PATH [TARGET]
//   start NUMBER PID PPID ARG...
// NUMBER of a start is the count of steps before it; LOG_SIZE is the
// working log's (/tmp/upgrade_log) size then, -1 without one; RESULT the
// call's return value or -errno; PATH is absolute (a descriptor's through
// /proc/self/fd), and a rename or link names its TARGET too. Fields are
// percent-encoded.
//
// With /sim/cut/plan ("OCCURRENCE before|after settle|now CALL PATH
// [TARGET]", encoded as in the record) the run cuts the power at that
// occurrence of that step, counted in the mapping's second word: steps that
// vary from run to run elsewhere (a filler's count of writes, say) do not
// move the cut. It names the step on the console, then crashes the
// kernel through /proc/sysrq-trigger (panic=-1 and qemu's -no-reboot end
// the machine), so that nothing that had not reached the flash gets there.
// "settle" first waits for UBIFS's write-buffer timers on the kernel's
// monotonic clock: what the journal holds reaches the flash, data still in
// the page cache does not. Its own files and the wait go through raw system
// calls, which neither libfaketime nor the other preloaded libraries see.

#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr const char* kFolder = "/sim/cut";
constexpr const char* kCounter = "/sim/cut/counter";
constexpr const char* kPlan = "/sim/cut/plan";
constexpr const char* kRecord = "/sim/cut/record";
constexpr const char* kWorkingLog = "/tmp/upgrade_log";
constexpr const char* kConsole = "/dev/console";
constexpr const char* kSysrq = "/proc/sysrq-trigger";
// Only a kernel whose command line is the virtual router's is crashed: one
// booted any other way, this machine's under a simulated router among them,
// never is, whatever /sim/cut holds.
constexpr const char* kCommandLine = "/proc/cmdline";
constexpr const char* kVirtualRouterWord = " vrouter.mode=run";
// UBIFS's write-buffer timer runs out the kernel's writeback interval (5 s)
// and up to a tenth more after the last write into the buffer; its thread
// then flushes it, and under emulation that thread may lag.
constexpr time_t kSettleSeconds = 8;
constexpr size_t kArgumentLimit = 4096;

long Raw(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) {
    return syscall(number, a, b, c, d, e);
}

int RawOpen(const char* path, int flags, mode_t mode = 0) {
    return static_cast<int>(
        Raw(SYS_openat, AT_FDCWD, reinterpret_cast<long>(path), flags, static_cast<long>(mode)));
}

void RawClose(int fd) { (void)Raw(SYS_close, fd); }

void RawWriteAll(int fd, const std::string& text) {
    for (size_t done = 0; done < text.size();) {
        const long n = Raw(SYS_write, fd, reinterpret_cast<long>(text.data() + done),
                           static_cast<long>(text.size() - done));
        if (n <= 0) {
            return;
        }
        done += static_cast<size_t>(n);
    }
}

bool RawStat(int dirfd, const char* path, int flags, struct statx& st) {
    return Raw(SYS_statx, dirfd, reinterpret_cast<long>(path), flags, STATX_TYPE | STATX_SIZE,
               reinterpret_cast<long>(&st)) == 0;
}

std::string Encoded(const std::string& text) {
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= ' ' || byte == '%' || byte >= 0x7f) {
            char escape[4];
            std::snprintf(escape, sizeof(escape), "%%%02X", byte);
            out += escape;
        } else {
            out.push_back(c);
        }
    }
    return out.empty() ? "%" : out;  // an empty field stays a field
}

std::string ReadSmall(const char* path, size_t limit) {
    std::string text;
    const int fd = RawOpen(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return text;
    }
    char buffer[512];
    for (;;) {
        const long n = Raw(SYS_read, fd, reinterpret_cast<long>(buffer), sizeof(buffer));
        if (n <= 0 || text.size() >= limit) {
            break;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
    RawClose(fd);
    return text;
}

enum class Where { Before, After };

struct Plan {
    bool cutting = false;
    uint64_t occurrence = 0;
    Where where = Where::Before;
    bool settle = false;
    std::string step;  // "CALL PATH [TARGET]", encoded
};

// The mapping of /sim/cut/counter.
struct Counters {
    uint64_t steps;
    uint64_t planned;  // occurrences of the planned step so far
};

struct State {
    bool active = false;
    uint64_t flashDevice = 0;
    Counters* counters = nullptr;
    Plan plan;
    std::string command;
};
State gState;

uint64_t Device(const struct statx& st) {
    return (static_cast<uint64_t>(st.stx_dev_major) << 32) | st.stx_dev_minor;
}

bool ReadPlan(Plan& plan) {
    std::string text = ReadSmall(kPlan, kArgumentLimit);
    unsigned long long occurrence = 0;
    char where[16] = {};
    char settle[16] = {};
    int length = 0;
    if (std::sscanf(text.c_str(), "%llu %15s %15s %n", &occurrence, where, settle, &length) != 3 ||
        length <= 0) {
        return false;
    }
    plan.cutting = true;
    plan.occurrence = occurrence;
    plan.where = std::strcmp(where, "after") == 0 ? Where::After : Where::Before;
    plan.settle = std::strcmp(settle, "settle") == 0;
    plan.step = text.substr(static_cast<size_t>(length));
    while (!plan.step.empty() && plan.step.back() == '\n') {
        plan.step.pop_back();
    }
    return true;
}

void AppendRecord(const std::string& line) {
    const int fd = RawOpen(kRecord, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        RawWriteAll(fd, line);  // one write: lines of several processes never mix
        RawClose(fd);
    }
}

void Start() {
    struct statx folder {};
    struct statx root {};
    if (!RawStat(AT_FDCWD, kFolder, 0, folder) || !RawStat(AT_FDCWD, "/", 0, root)) {
        return;
    }
    const int fd = RawOpen(kCounter, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    void* mapped = mmap(nullptr, sizeof(Counters), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    RawClose(fd);
    if (mapped == MAP_FAILED) {
        return;
    }
    gState.counters = static_cast<Counters*>(mapped);
    gState.flashDevice = Device(root);
    gState.command = ReadSmall("/proc/self/comm", 64);
    if (!gState.command.empty() && gState.command.back() == '\n') {
        gState.command.pop_back();
    }
    const bool planned = ReadPlan(gState.plan);
    gState.active = true;
    if (planned) {
        return;
    }
    std::string line = "start " +
                       std::to_string(__atomic_load_n(&gState.counters->steps, __ATOMIC_SEQ_CST)) +
                       " " + std::to_string(getpid()) + " " + std::to_string(getppid());
    const std::string arguments = ReadSmall("/proc/self/cmdline", kArgumentLimit);
    size_t begin = 0;
    while (begin < arguments.size()) {
        const size_t end = arguments.find('\0', begin);
        line +=
            " " + Encoded(arguments.substr(begin, end == std::string::npos ? end : end - begin));
        if (end == std::string::npos) {
            break;
        }
        begin = end + 1;
    }
    AppendRecord(line + "\n");
}

// At the library's load, after gState is made: C++ orders a file's
// initialisations, not a constructor function among them.
struct Starter {
    Starter() { Start(); }
} gStarter;

// The flash's file or folder that descriptor FD is, and its path.
bool FlashDescriptor(int fd, std::string& path) {
    struct statx st {};
    if (!gState.active || !RawStat(fd, "", AT_EMPTY_PATH, st) || Device(st) != gState.flashDevice ||
        !(S_ISREG(st.stx_mode) || S_ISDIR(st.stx_mode))) {
        return false;
    }
    char link[4096];
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    const long n = Raw(SYS_readlinkat, AT_FDCWD, reinterpret_cast<long>(proc.c_str()),
                       reinterpret_cast<long>(link), sizeof(link));
    path = n > 0 ? std::string(link, static_cast<size_t>(n)) : proc;
    return true;
}

// Whether the entry PATH (relative to DIRFD) names is in a folder on the
// flash, and its absolute path.
bool FlashEntry(int dirfd, const char* path, std::string& absolute) {
    if (!gState.active || path == nullptr) {
        return false;
    }
    const std::string name(path);
    const size_t slash = name.find_last_of('/');
    const std::string folder =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : name.substr(0, slash));
    struct statx st {};
    if (!RawStat(dirfd, folder.c_str(), 0, st) || Device(st) != gState.flashDevice) {
        return false;
    }
    if (!name.empty() && name[0] == '/') {
        absolute = name;
        return true;
    }
    std::string base;
    if (dirfd == AT_FDCWD) {
        char cwd[4096];
        if (Raw(SYS_getcwd, reinterpret_cast<long>(cwd), sizeof(cwd)) > 0) {
            base = cwd;
        }
    } else if (!FlashDescriptor(dirfd, base)) {
        base = "?";
    }
    absolute = base + (base == "/" ? "" : "/") + name;
    return true;
}

int64_t WorkingLogSize() {
    struct statx st {};
    return RawStat(AT_FDCWD, kWorkingLog, 0, st) ? static_cast<int64_t>(st.stx_size) : -1;
}

[[noreturn]] void Cut(uint64_t number, const std::string& step) {
    if (gState.plan.settle) {
        struct timespec wait = {kSettleSeconds, 0};
        while (Raw(SYS_clock_nanosleep, CLOCK_MONOTONIC, 0, reinterpret_cast<long>(&wait),
                   reinterpret_cast<long>(&wait)) != 0 &&
               errno == EINTR) {
        }
    }
    const int console = RawOpen(kConsole, O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (console >= 0) {
        RawWriteAll(console, "vrouter: cut " + std::to_string(number) + " " +
                                 std::to_string(gState.plan.occurrence) + " " +
                                 (gState.plan.where == Where::After ? "after" : "before") + " " +
                                 (gState.plan.settle ? "settle" : "now") + " " + step + "\n");
        (void)Raw(SYS_ioctl, console, TCSBRK, 1);  // the line leaves before the machine ends
    }
    const std::string kernel = " " + ReadSmall(kCommandLine, 4096);
    const bool virtualRouter = kernel.find(kVirtualRouterWord) != std::string::npos;
    const int trigger = virtualRouter ? RawOpen(kSysrq, O_WRONLY | O_CLOEXEC) : -1;
    if (trigger >= 0) {
        RawWriteAll(trigger, "c");
    }
    // Only a kernel without the trigger, or not the virtual router's, comes
    // here: the process must still end now, so that the campaign sees a cut
    // that was not made.
    (void)Raw(SYS_exit_group, 125);
    __builtin_unreachable();
}

// One step: numbered before the call, then made, cut or recorded.
class Step {
public:
    Step(const char* call, const std::string& path, const std::string& target = "")
        : call_(call), paths_(Encoded(path) + (target.empty() ? "" : " " + Encoded(target))) {
        number_ = __atomic_add_fetch(&gState.counters->steps, 1, __ATOMIC_SEQ_CST);
        if (gState.plan.cutting && gState.plan.step == call_ + (" " + paths_)) {
            planned_ = __atomic_add_fetch(&gState.counters->planned, 1, __ATOMIC_SEQ_CST) ==
                       gState.plan.occurrence;
        }
        if (planned_ && gState.plan.where == Where::Before) {
            Cut(number_, gState.plan.step);
        }
    }
    Step(const Step&) = delete;
    Step& operator=(const Step&) = delete;

    // The call's result, after it was made.
    template <typename R>
    R Done(R result) {
        const int error = errno;
        if (planned_) {
            Cut(number_, gState.plan.step);
        }
        if (!gState.plan.cutting) {
            const long long value =
                result < 0 ? -static_cast<long long>(error) : static_cast<long long>(result);
            AppendRecord("step " + std::to_string(number_) + " " + std::to_string(getpid()) + " " +
                         std::to_string(getppid()) + " " + Encoded(gState.command) + " " + call_ +
                         " " + std::to_string(WorkingLogSize()) + " " + std::to_string(value) +
                         " " + paths_ + "\n");
        }
        errno = error;
        return result;
    }

private:
    const char* call_;
    std::string paths_;  // encoded
    uint64_t number_ = 0;
    bool planned_ = false;  // the planned occurrence of the planned step
};

template <typename F>
F Next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

mode_t ModeArgument(int flags, va_list args) {
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

bool Changes(int flags) { return (flags & (O_CREAT | O_TRUNC | O_TMPFILE)) != 0; }

// An open that may create or truncate: a step when what it opens, or the
// folder a new file goes into, is on the flash (not a mount point there,
// such as /tmp for O_TMPFILE).
bool FlashOpen(int dirfd, const char* path, std::string& absolute) {
    struct statx st {};
    if (!gState.active) {
        return false;
    }
    if (path != nullptr && RawStat(dirfd, path, 0, st) && Device(st) != gState.flashDevice) {
        return false;
    }
    return FlashEntry(dirfd, path, absolute);
}

template <typename Call>
int OpenStep(const char* call, int dirfd, const char* path, int flags, Call real) {
    std::string absolute;
    if (!Changes(flags) || !FlashOpen(dirfd, path, absolute)) {
        return real();
    }
    Step step(call, absolute);
    return step.Done(real());
}

template <typename R, typename Call>
R DescriptorStep(const char* call, int fd, Call real) {
    std::string path;
    if (!FlashDescriptor(fd, path)) {
        return real();
    }
    Step step(call, path);
    return step.Done(real());
}

template <typename R, typename Call>
R EntryStep(const char* call, int dirfd, const char* path, Call real) {
    std::string absolute;
    if (!FlashEntry(dirfd, path, absolute)) {
        return real();
    }
    Step step(call, absolute);
    return step.Done(real());
}

// A rename or link is a step when either name is on the flash.
template <typename Call>
int PairStep(const char* call, int fromfd, const char* from, int tofd, const char* to, Call real) {
    std::string source;
    std::string target;
    const bool fromFlash = FlashEntry(fromfd, from, source);
    const bool toFlash = FlashEntry(tofd, to, target);
    if (!fromFlash && !toFlash) {
        return real();
    }
    Step step(call, fromFlash ? source : std::string(from), toFlash ? target : std::string(to));
    return step.Done(real());
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = ModeArgument(flags, args);
    va_end(args);
    static auto real = Next<int (*)(const char*, int, ...)>("open");
    return OpenStep("open", AT_FDCWD, path, flags, [&] { return real(path, flags, mode); });
}

int open64(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = ModeArgument(flags, args);
    va_end(args);
    static auto real = Next<int (*)(const char*, int, ...)>("open64");
    return OpenStep("open", AT_FDCWD, path, flags, [&] { return real(path, flags, mode); });
}

int openat(int dirfd, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = ModeArgument(flags, args);
    va_end(args);
    static auto real = Next<int (*)(int, const char*, int, ...)>("openat");
    return OpenStep("open", dirfd, path, flags, [&] { return real(dirfd, path, flags, mode); });
}

int openat64(int dirfd, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = ModeArgument(flags, args);
    va_end(args);
    static auto real = Next<int (*)(int, const char*, int, ...)>("openat64");
    return OpenStep("open", dirfd, path, flags, [&] { return real(dirfd, path, flags, mode); });
}

int __open_2(const char* path, int flags) { return open(path, flags); }
int __open64_2(const char* path, int flags) { return open64(path, flags); }
int __openat_2(int dirfd, const char* path, int flags) { return openat(dirfd, path, flags); }
int __openat64_2(int dirfd, const char* path, int flags) { return openat64(dirfd, path, flags); }

int creat(const char* path, mode_t mode) { return open(path, O_CREAT | O_WRONLY | O_TRUNC, mode); }
int creat64(const char* path, mode_t mode) {
    return open64(path, O_CREAT | O_WRONLY | O_TRUNC, mode);
}

ssize_t write(int fd, const void* data, size_t count) {
    static auto real = Next<ssize_t (*)(int, const void*, size_t)>("write");
    return DescriptorStep<ssize_t>("write", fd, [&] { return real(fd, data, count); });
}

ssize_t writev(int fd, const struct iovec* parts, int count) {
    static auto real = Next<ssize_t (*)(int, const struct iovec*, int)>("writev");
    return DescriptorStep<ssize_t>("write", fd, [&] { return real(fd, parts, count); });
}

ssize_t pwrite(int fd, const void* data, size_t count, off_t offset) {
    static auto real = Next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    return DescriptorStep<ssize_t>("write", fd, [&] { return real(fd, data, count, offset); });
}

ssize_t pwrite64(int fd, const void* data, size_t count, off64_t offset) {
    static auto real = Next<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
    return DescriptorStep<ssize_t>("write", fd, [&] { return real(fd, data, count, offset); });
}

ssize_t copy_file_range(int from, off64_t* fromOffset, int to, off64_t* toOffset, size_t count,
                        unsigned int flags) {
    static auto real =
        Next<ssize_t (*)(int, off64_t*, int, off64_t*, size_t, unsigned int)>("copy_file_range");
    return DescriptorStep<ssize_t>(
        "write", to, [&] { return real(from, fromOffset, to, toOffset, count, flags); });
}

ssize_t sendfile(int to, int from, off_t* offset, size_t count) {
    static auto real = Next<ssize_t (*)(int, int, off_t*, size_t)>("sendfile");
    return DescriptorStep<ssize_t>("write", to, [&] { return real(to, from, offset, count); });
}

ssize_t sendfile64(int to, int from, off64_t* offset, size_t count) {
    static auto real = Next<ssize_t (*)(int, int, off64_t*, size_t)>("sendfile64");
    return DescriptorStep<ssize_t>("write", to, [&] { return real(to, from, offset, count); });
}

int truncate(const char* path, off_t length) {
    static auto real = Next<int (*)(const char*, off_t)>("truncate");
    return EntryStep<int>("truncate", AT_FDCWD, path, [&] { return real(path, length); });
}

int truncate64(const char* path, off64_t length) {
    static auto real = Next<int (*)(const char*, off64_t)>("truncate64");
    return EntryStep<int>("truncate", AT_FDCWD, path, [&] { return real(path, length); });
}

int ftruncate(int fd, off_t length) {
    static auto real = Next<int (*)(int, off_t)>("ftruncate");
    return DescriptorStep<int>("truncate", fd, [&] { return real(fd, length); });
}

int ftruncate64(int fd, off64_t length) {
    static auto real = Next<int (*)(int, off64_t)>("ftruncate64");
    return DescriptorStep<int>("truncate", fd, [&] { return real(fd, length); });
}

int fallocate(int fd, int mode, off_t offset, off_t length) {
    static auto real = Next<int (*)(int, int, off_t, off_t)>("fallocate");
    return DescriptorStep<int>("fallocate", fd, [&] { return real(fd, mode, offset, length); });
}

int fallocate64(int fd, int mode, off64_t offset, off64_t length) {
    static auto real = Next<int (*)(int, int, off64_t, off64_t)>("fallocate64");
    return DescriptorStep<int>("fallocate", fd, [&] { return real(fd, mode, offset, length); });
}

int posix_fallocate(int fd, off_t offset, off_t length) {
    static auto real = Next<int (*)(int, off_t, off_t)>("posix_fallocate");
    return DescriptorStep<int>("fallocate", fd, [&] { return real(fd, offset, length); });
}

int posix_fallocate64(int fd, off64_t offset, off64_t length) {
    static auto real = Next<int (*)(int, off64_t, off64_t)>("posix_fallocate64");
    return DescriptorStep<int>("fallocate", fd, [&] { return real(fd, offset, length); });
}

int rename(const char* from, const char* to) {
    static auto real = Next<int (*)(const char*, const char*)>("rename");
    return PairStep("rename", AT_FDCWD, from, AT_FDCWD, to, [&] { return real(from, to); });
}

int renameat(int fromfd, const char* from, int tofd, const char* to) {
    static auto real = Next<int (*)(int, const char*, int, const char*)>("renameat");
    return PairStep("rename", fromfd, from, tofd, to, [&] { return real(fromfd, from, tofd, to); });
}

int renameat2(int fromfd, const char* from, int tofd, const char* to, unsigned int flags) {
    static auto real = Next<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
    return PairStep("rename", fromfd, from, tofd, to,
                    [&] { return real(fromfd, from, tofd, to, flags); });
}

int link(const char* from, const char* to) {
    static auto real = Next<int (*)(const char*, const char*)>("link");
    return PairStep("link", AT_FDCWD, from, AT_FDCWD, to, [&] { return real(from, to); });
}

int linkat(int fromfd, const char* from, int tofd, const char* to, int flags) {
    static auto real = Next<int (*)(int, const char*, int, const char*, int)>("linkat");
    return PairStep("link", fromfd, from, tofd, to,
                    [&] { return real(fromfd, from, tofd, to, flags); });
}

int symlink(const char* target, const char* path) {
    static auto real = Next<int (*)(const char*, const char*)>("symlink");
    return EntryStep<int>("symlink", AT_FDCWD, path, [&] { return real(target, path); });
}

int symlinkat(const char* target, int dirfd, const char* path) {
    static auto real = Next<int (*)(const char*, int, const char*)>("symlinkat");
    return EntryStep<int>("symlink", dirfd, path, [&] { return real(target, dirfd, path); });
}

int unlink(const char* path) {
    static auto real = Next<int (*)(const char*)>("unlink");
    return EntryStep<int>("unlink", AT_FDCWD, path, [&] { return real(path); });
}

int unlinkat(int dirfd, const char* path, int flags) {
    static auto real = Next<int (*)(int, const char*, int)>("unlinkat");
    return EntryStep<int>("unlink", dirfd, path, [&] { return real(dirfd, path, flags); });
}

int remove(const char* path) {
    static auto real = Next<int (*)(const char*)>("remove");
    return EntryStep<int>("unlink", AT_FDCWD, path, [&] { return real(path); });
}

int mkdir(const char* path, mode_t mode) {
    static auto real = Next<int (*)(const char*, mode_t)>("mkdir");
    return EntryStep<int>("mkdir", AT_FDCWD, path, [&] { return real(path, mode); });
}

int mkdirat(int dirfd, const char* path, mode_t mode) {
    static auto real = Next<int (*)(int, const char*, mode_t)>("mkdirat");
    return EntryStep<int>("mkdir", dirfd, path, [&] { return real(dirfd, path, mode); });
}

int rmdir(const char* path) {
    static auto real = Next<int (*)(const char*)>("rmdir");
    return EntryStep<int>("rmdir", AT_FDCWD, path, [&] { return real(path); });
}

int fsync(int fd) {
    static auto real = Next<int (*)(int)>("fsync");
    return DescriptorStep<int>("fsync", fd, [&] { return real(fd); });
}

int fdatasync(int fd) {
    static auto real = Next<int (*)(int)>("fdatasync");
    return DescriptorStep<int>("fdatasync", fd, [&] { return real(fd); });
}

int syncfs(int fd) {
    static auto real = Next<int (*)(int)>("syncfs");
    return DescriptorStep<int>("syncfs", fd, [&] { return real(fd); });
}

void sync() {
    static auto real = Next<void (*)()>("sync");
    if (!gState.active) {
        real();
        return;
    }
    Step step("sync", "/");
    real();
    (void)step.Done(0);
}

}  // extern "C"
