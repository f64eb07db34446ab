/* The simulated router's command journal, shared by its shell-tool wrappers
 * and its recording stand-ins: each appends its command line to
 * /sim/journal as "TOOL ARG...", one line, written at once. */
#pragma once

#include <fcntl.h>
#include <stddef.h>
#include <string.h>
#include <unistd.h>

/* Journals the command; returns the tool's name, the base name of argv[0]
 * as every shell gives it, and holds in `self` the folder of the program's
 * own file (one file hard-linked under each tool's name, so its name is
 * argv[0]'s to tell). NULL when the program cannot tell where it is. */
static inline char* JournalCommand(int argc, char** argv, char* self, size_t size) {
    const ssize_t n = readlink("/proc/self/exe", self, size - 1);
    if (n <= 0 || argc < 1) {
        return NULL;
    }
    self[(size_t)n] = '\0';
    char* slash = strrchr(self, '/');
    if (slash != NULL) {
        slash[1] = '\0';
    }
    char* name = strrchr(argv[0], '/');
    char* tool = name != NULL ? name + 1 : argv[0];

    char line[8192];
    size_t length = 0;
    for (int i = 0; i < argc; ++i) {
        const char* word = i == 0 ? tool : argv[i];
        const size_t w = strlen(word);
        if (length + w + 2 > sizeof(line)) {
            break;
        }
        if (i > 0) {
            line[length++] = ' ';
        }
        memcpy(line + length, word, w);
        length += w;
    }
    line[length++] = '\n';
    const int fd = open("/sim/journal", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        (void)!write(fd, line, length);
        close(fd);
    }
    return tool;
}
