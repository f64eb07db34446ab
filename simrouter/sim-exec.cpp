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
// that other processes read in /proc begins as the program's own would. Other
// executables run unchanged.
//
// Covered are the calls through which the shell, the shell tools and the
// tests start programs: execve, execv, execvp, execvpe, posix_spawn and
// posix_spawnp. system() and popen() start this machine's /bin/sh, which
// needs nothing. The shell may execute from a vfork child, so nothing here
// allocates from the heap.

#include <alloca.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace {

constexpr const char* kEmulator = "/sim/qemu-arm";
constexpr const char* kEmulatorArgv0Option = "-0";
constexpr const char* kDefaultSearchPath = "/bin:/usr/bin";  // the C library's, for an unset PATH

using ExecveFunction = int (*)(const char*, char* const[], char* const[]);
using ExecvpeFunction = int (*)(const char*, char* const[], char* const[]);
using SpawnFunction = int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*,
                              const posix_spawnattr_t*, char* const[], char* const[]);

ExecveFunction realExecve;
ExecvpeFunction realExecvpe;
SpawnFunction realSpawn;
SpawnFunction realSpawnp;

// Resolved once at load, so that a vfork child only calls through them.
__attribute__((constructor)) void ResolveRealCalls() {
    realExecve = reinterpret_cast<ExecveFunction>(dlsym(RTLD_NEXT, "execve"));
    realExecvpe = reinterpret_cast<ExecvpeFunction>(dlsym(RTLD_NEXT, "execvpe"));
    realSpawn = reinterpret_cast<SpawnFunction>(dlsym(RTLD_NEXT, "posix_spawn"));
    realSpawnp = reinterpret_cast<SpawnFunction>(dlsym(RTLD_NEXT, "posix_spawnp"));
}

bool IsArmExecutable(const char* path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    Elf32_Ehdr header{};
    const bool complete = pread(fd, &header, sizeof(header), 0) == static_cast<ssize_t>(sizeof(header));
    close(fd);
    return complete && std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 &&
           header.e_ident[EI_CLASS] == ELFCLASS32 && header.e_ident[EI_DATA] == ELFDATA2LSB &&
           header.e_machine == EM_ARM;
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
// four of its own at most in place of argv[0], and the terminator.
size_t EmulatorArgumentsSize(size_t count) { return (count + 5) * sizeof(char*); }

// Fills `args` (EmulatorArgumentsSize bytes) with the emulator's arguments
// for running `path` with `argv`.
char** EmulatorArguments(void* args, const char* path, char* const argv[], size_t count) {
    char** out = static_cast<char**>(args);
    char* argv0 = count > 0 ? argv[0] : const_cast<char*>(path);
    out[0] = argv0;
    out[1] = const_cast<char*>(kEmulatorArgv0Option);
    out[2] = argv0;
    out[3] = const_cast<char*>(path);
    size_t next = 4;
    for (size_t i = 1; i < count; ++i) {
        out[next++] = argv[i];
    }
    out[next] = nullptr;
    return out;
}

}  // namespace

extern "C" {

int execve(const char* path, char* const argv[], char* const envp[]) {
    if (!IsArmExecutable(path)) {
        return realExecve(path, argv, envp);
    }
    const size_t count = CountArguments(argv);
    char** args = EmulatorArguments(alloca(EmulatorArgumentsSize(count)), path, argv, count);
    return realExecve(kEmulator, args, envp);
}

int execv(const char* path, char* const argv[]) { return execve(path, argv, environ); }

int execvpe(const char* file, char* const argv[], char* const envp[]) {
    char found[PATH_MAX];
    if (SearchPath(file, found) && IsArmExecutable(found)) {
        return execve(found, argv, envp);
    }
    return realExecvpe(file, argv, envp);
}

int execvp(const char* file, char* const argv[]) { return execvpe(file, argv, environ); }

int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]) {
    if (!IsArmExecutable(path)) {
        return realSpawn(pid, path, actions, attributes, argv, envp);
    }
    const size_t count = CountArguments(argv);
    char** args = EmulatorArguments(alloca(EmulatorArgumentsSize(count)), path, argv, count);
    return realSpawn(pid, kEmulator, actions, attributes, args, envp);
}

int posix_spawnp(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
                 const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]) {
    char found[PATH_MAX];
    if (SearchPath(file, found) && IsArmExecutable(found)) {
        return posix_spawn(pid, found, actions, attributes, argv, envp);
    }
    return realSpawnp(pid, file, actions, attributes, argv, envp);
}

}  // extern "C"
