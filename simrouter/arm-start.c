/* Starts an ARM program of the simulated router under the user-mode
 * emulator.
 *
 * The launcher registers this program, built static for this machine, as the
 * interpreter of ARM executables in a binfmt_misc of the router's own user
 * namespace (flags P and F), so the kernel starts every ARM program of the
 * router through it, from any shell or program, static or dynamic:
 *     arm-start PATH ARGV0 ARG...
 * It runs the emulator as
 *     ARGV0 -0 ARGV0 PATH ARG...
 * so that the command line other processes read in /proc begins as the
 * program's own would (the upgrader finds its helpers by that beginning).
 * The emulator loads the program's own loader and libraries from the
 * router's root.
 *
 * Each start is appended to /sim/commands (see journal.h) as one line:
 * "program", PATH, then the arguments.
 * A program whose loader is missing cannot start: that is recorded in
 * /sim/start-failures as PATH, a space and the reason, said on standard
 * error and the exit status is 127, as for a command that cannot be found. */

#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "journal.h"

static const char kEmulator[] = "/sim/qemu-arm";
static char kEmulatorArgv0Option[] = "-0";
static const char kStartFailures[] = "/sim/start-failures";
enum { kNotStarted = 127 };

/* The loader that an ARM executable names (its PT_INTERP), in `loader`;
 * false for a static program or a file that cannot be read as one. */
static int FindLoader(const char* path, char* loader, size_t size) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    int found = 0;
    Elf32_Ehdr header;
    if (pread(fd, &header, sizeof(header), 0) == (ssize_t)sizeof(header) &&
        header.e_phentsize == sizeof(Elf32_Phdr)) {
        for (unsigned i = 0; i < header.e_phnum && !found; ++i) {
            Elf32_Phdr segment;
            const off_t at = (off_t)header.e_phoff + (off_t)i * (off_t)sizeof(segment);
            if (pread(fd, &segment, sizeof(segment), at) != (ssize_t)sizeof(segment)) {
                break;
            }
            if (segment.p_type == PT_INTERP && segment.p_filesz > 1 && segment.p_filesz <= size &&
                pread(fd, loader, segment.p_filesz, (off_t)segment.p_offset) ==
                    (ssize_t)segment.p_filesz) {
                loader[segment.p_filesz - 1] = '\0';
                found = 1;
            }
        }
    }
    close(fd);
    return found;
}

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr,
                "arm-start: the kernel starts ARM programs through this; PATH ARGV0 ARG...\n");
        return kNotStarted;
    }
    char* path = argv[1];
    char* const* arguments = argv + 2;
    WriteRecord(kCommands, "program", path, arguments, NULL);

    char loader[256];
    if (FindLoader(path, loader, sizeof(loader)) && access(loader, F_OK) != 0) {
        char reason[512];
        snprintf(reason, sizeof(reason), "its loader %s: %s", loader, strerror(errno));
        WriteRecord(kStartFailures, NULL, path, NULL, reason);
        fprintf(stderr, "%s: cannot start: %s\n", argv[2], reason);
        return kNotStarted;
    }

    const int count = argc - 2;
    char** emulated = calloc((size_t)count + 4, sizeof(char*));
    if (emulated == NULL) {
        return kNotStarted;
    }
    emulated[0] = argv[2];
    emulated[1] = kEmulatorArgv0Option;
    emulated[2] = argv[2];
    emulated[3] = path;
    for (int i = 1; i < count; ++i) {
        emulated[3 + i] = arguments[i];
    }
    extern char** environ;
    execve(kEmulator, emulated, environ);
    fprintf(stderr, "%s: cannot start the emulator %s: %s\n", argv[2], kEmulator, strerror(errno));
    return kNotStarted;
}
