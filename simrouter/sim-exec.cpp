// Starts the router's ARM programs under user-mode emulation.
//
// In a simulated router for the armhf target (simrouter --arch armhf) the
// router's programs are ARM executables, while PID 1, the shell and its tools
// are this machine's, and the kernel need not know how to run ARM executables.
// This library is preloaded into every process of such a router, this
// machine's and the emulated ones alike. When a process executes an ARM
// executable, the emulator runs in its place as
//     ARGV0 -0 ARGV0 PATH ARG...
// (the emulator's own argv[0] being the program's), so that the command line
// that other processes read in /proc begins as the program's own would. A
// script whose #! line names an ARM interpreter (a router laid out from an
// image, whose /bin/sh is its own) runs as the kernel would run it:
//     INTERPRETER -0 INTERPRETER INTERPRETER [ITS ARGUMENT] SCRIPT ARG...
// Other executables run unchanged.
//
// Covered are the calls through which the shell, the shell tools and the
// tests start programs: execve, execv, execvp, execvpe, posix_spawn and
// posix_spawnp. The C library's system() starts /bin/sh past these calls,
// which is right for this machine's shell; when /bin/sh is an ARM program (a
// router laid out from an image), system() below starts it through
// posix_spawn instead. popen() is left to this machine's shell. The shell
// may execute from a vfork child, so nothing here allocates from the heap.

#include <alloca.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace {

constexpr const char* kEmulator = "/sim/qemu-arm";
constexpr const char* kEmulatorArgv0Option = "-0";
constexpr const char* kDefaultSearchPath = "/bin:/usr/bin";  // the C library's, for an unset PATH
constexpr const char* kShell = "/bin/sh";
constexpr int kShellNotStarted = 127 << 8;  // what system() returns when the shell cannot start
constexpr size_t kScriptLineSize = 256;     // as much of a #! line as the kernel reads

using ExecveFunction = int (*)(const char*, char* const[], char* const[]);
using ExecvpeFunction = int (*)(const char*, char* const[], char* const[]);
using SpawnFunction = int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*,
                              const posix_spawnattr_t*, char* const[], char* const[]);
using SystemFunction = int (*)(const char*);

ExecveFunction realExecve;
ExecvpeFunction realExecvpe;
SpawnFunction realSpawn;
SpawnFunction realSpawnp;
SystemFunction realSystem;

// Resolved once at load, so that a vfork child only calls through them.
__attribute__((constructor)) void ResolveRealCalls() {
    realExecve = reinterpret_cast<ExecveFunction>(dlsym(RTLD_NEXT, "execve"));
    realExecvpe = reinterpret_cast<ExecvpeFunction>(dlsym(RTLD_NEXT, "execvpe"));
    realSpawn = reinterpret_cast<SpawnFunction>(dlsym(RTLD_NEXT, "posix_spawn"));
    realSpawnp = reinterpret_cast<SpawnFunction>(dlsym(RTLD_NEXT, "posix_spawnp"));
    realSystem = reinterpret_cast<SystemFunction>(dlsym(RTLD_NEXT, "system"));
}

bool IsArmExecutable(const char* path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    Elf32_Ehdr header{};
    const bool complete =
        pread(fd, &header, sizeof(header), 0) == static_cast<ssize_t>(sizeof(header));
    close(fd);
    return complete && std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 &&
           header.e_ident[EI_CLASS] == ELFCLASS32 && header.e_ident[EI_DATA] == ELFDATA2LSB &&
           header.e_machine == EM_ARM;
}

// What the emulator runs for a file: the ARM executable itself, or the ARM
// interpreter that a script's #! line names, with its one optional argument.
struct EmulatedProgram {
    const char* program = nullptr;
    const char* argument = nullptr;
    const char* script = nullptr;  // the script, when `program` is its interpreter
};

// True when `path` runs under the emulator, as `found`; the texts of a #!
// line are kept in `line`.
bool FindEmulatedProgram(const char* path, char (&line)[kScriptLineSize], EmulatedProgram& found) {
    if (IsArmExecutable(path)) {
        found = EmulatedProgram{path, nullptr, nullptr};
        return true;
    }
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const ssize_t length = pread(fd, line, sizeof(line) - 1, 0);
    close(fd);
    if (length < 3 || line[0] != '#' || line[1] != '!') {
        return false;
    }
    line[length] = '\0';
    char* end = std::strchr(line, '\n');
    if (end == nullptr) {
        return false;
    }
    *end = '\0';
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    char* interpreter = line + 2;
    while (blank(*interpreter)) {
        ++interpreter;
    }
    char* cut = interpreter;
    while (*cut != '\0' && !blank(*cut)) {
        ++cut;
    }
    char* argument = nullptr;
    if (*cut != '\0') {
        *cut = '\0';
        argument = cut + 1;
        while (blank(*argument)) {
            ++argument;
        }
        for (char* last = argument + std::strlen(argument); last > argument && blank(last[-1]);
             --last) {
            last[-1] = '\0';
        }
        if (*argument == '\0') {
            argument = nullptr;
        }
    }
    if (*interpreter == '\0' || !IsArmExecutable(interpreter)) {
        return false;
    }
    found = EmulatedProgram{interpreter, argument, path};
    return true;
}

// The file that execvp() would run for `file`, searched along PATH as the C
// library searches it, in `found`; false when `file` names a path or PATH
// holds no executable regular file of that name.
bool SearchPath(const char* file, char (&found)[PATH_MAX]) {
    if (std::strchr(file, '/') != nullptr || file[0] == '\0') {
        return false;
    }
    const char* path = std::getenv("PATH");
    const char* dir = path != nullptr ? path : kDefaultSearchPath;
    for (;;) {
        const char* end = std::strchr(dir, ':');
        const size_t length = end != nullptr ? static_cast<size_t>(end - dir) : std::strlen(dir);
        // An empty entry is the working directory.
        const int n = length == 0 ? std::snprintf(found, sizeof(found), "%s", file)
                                  : std::snprintf(found, sizeof(found), "%.*s/%s",
                                                  static_cast<int>(length), dir, file);
        struct stat st {};
        if (n > 0 && static_cast<size_t>(n) < sizeof(found) && stat(found, &st) == 0 &&
            S_ISREG(st.st_mode) && access(found, X_OK) == 0) {
            return true;
        }
        if (end == nullptr) {
            return false;
        }
        dir = end + 1;
    }
}

size_t CountArguments(char* const argv[]) {
    size_t count = 0;
    while (argv != nullptr && argv[count] != nullptr) {
        ++count;
    }
    return count;
}

// Room for the emulator's arguments to run a program with `count` arguments:
// four of its own in place of argv[0], an interpreter's argument and script,
// and the terminator.
size_t EmulatorArgumentsSize(size_t count) { return (count + 7) * sizeof(char*); }

// Fills `args` (EmulatorArgumentsSize bytes) with the emulator's arguments
// for running `run` in place of `argv`. An interpreter's argv[0] is its own
// path, as the kernel gives it.
char** EmulatorArguments(void* args, const EmulatedProgram& run, char* const argv[], size_t count) {
    char** out = static_cast<char**>(args);
    char* program = const_cast<char*>(run.program);
    char* argv0 = run.script == nullptr && count > 0 ? argv[0] : program;
    out[0] = argv0;
    out[1] = const_cast<char*>(kEmulatorArgv0Option);
    out[2] = argv0;
    out[3] = program;
    size_t next = 4;
    if (run.script != nullptr) {
        if (run.argument != nullptr) {
            out[next++] = const_cast<char*>(run.argument);
        }
        out[next++] = const_cast<char*>(run.script);
    }
    for (size_t i = 1; i < count; ++i) {
        out[next++] = argv[i];
    }
    out[next] = nullptr;
    return out;
}

}  // namespace

extern "C" {

int execve(const char* path, char* const argv[], char* const envp[]) {
    char line[kScriptLineSize];
    EmulatedProgram run;
    if (!FindEmulatedProgram(path, line, run)) {
        return realExecve(path, argv, envp);
    }
    const size_t count = CountArguments(argv);
    char** args = EmulatorArguments(alloca(EmulatorArgumentsSize(count)), run, argv, count);
    return realExecve(kEmulator, args, envp);
}

int execv(const char* path, char* const argv[]) { return execve(path, argv, environ); }

int execvpe(const char* file, char* const argv[], char* const envp[]) {
    char found[PATH_MAX];
    char line[kScriptLineSize];
    EmulatedProgram run;
    if (SearchPath(file, found) && FindEmulatedProgram(found, line, run)) {
        return execve(found, argv, envp);
    }
    return realExecvpe(file, argv, envp);
}

int execvp(const char* file, char* const argv[]) { return execvpe(file, argv, environ); }

int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]) {
    char line[kScriptLineSize];
    EmulatedProgram run;
    if (!FindEmulatedProgram(path, line, run)) {
        return realSpawn(pid, path, actions, attributes, argv, envp);
    }
    const size_t count = CountArguments(argv);
    char** args = EmulatorArguments(alloca(EmulatorArgumentsSize(count)), run, argv, count);
    return realSpawn(pid, kEmulator, actions, attributes, args, envp);
}

int posix_spawnp(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
                 const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]) {
    char found[PATH_MAX];
    char line[kScriptLineSize];
    EmulatedProgram run;
    if (SearchPath(file, found) && FindEmulatedProgram(found, line, run)) {
        return posix_spawn(pid, found, actions, attributes, argv, envp);
    }
    return realSpawnp(pid, file, actions, attributes, argv, envp);
}

// As the C library's: the caller ignores SIGINT and SIGQUIT and holds SIGCHLD
// while it waits; the shell starts with the caller's mask and, for the
// signals the caller did not ignore, default actions.
int system(const char* command) {
    if (command == nullptr || !IsArmExecutable(kShell)) {
        return realSystem(command);
    }
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    struct sigaction oldInterrupt {};
    struct sigaction oldQuit {};
    sigaction(SIGINT, &ignore, &oldInterrupt);
    sigaction(SIGQUIT, &ignore, &oldQuit);
    sigset_t childSignal;
    sigset_t oldMask;
    sigemptyset(&childSignal);
    sigaddset(&childSignal, SIGCHLD);
    sigprocmask(SIG_BLOCK, &childSignal, &oldMask);

    sigset_t defaults;
    sigemptyset(&defaults);
    if (oldInterrupt.sa_handler != SIG_IGN) {
        sigaddset(&defaults, SIGINT);
    }
    if (oldQuit.sa_handler != SIG_IGN) {
        sigaddset(&defaults, SIGQUIT);
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &oldMask);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(command),
                    nullptr};
    pid_t pid = 0;
    int status = kShellNotStarted;
    if (posix_spawn(&pid, kShell, nullptr, &attributes, argv, environ) == 0) {
        while (waitpid(pid, &status, 0) < 0) {
            if (errno != EINTR) {
                status = -1;
                break;
            }
        }
    }
    posix_spawnattr_destroy(&attributes);
    sigaction(SIGINT, &oldInterrupt, nullptr);
    sigaction(SIGQUIT, &oldQuit, nullptr);
    sigprocmask(SIG_SETMASK, &oldMask, nullptr);
    return status;
}

}  // extern "C"
