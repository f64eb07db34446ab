/* The simulated router's command journal, shared by its shell-tool wrappers
 * and its recording stand-ins. Each tool of the router is a one-line script
 * whose #! line names the wrapper or the stand-in, so the kernel starts it as
 *     PROGRAM TOOL-PATH ARG...
 * and a test may replace one tool's file without touching the others. Each
 * appends "TOOL ARG..." to /sim/journal, one line, written at once. */
#pragma once

#include <fcntl.h>
#include <stddef.h>
#include <string.h>
#include <unistd.h>

/* Journals the command of the tool at argv[1] with its arguments argv[2]...;
 * returns the tool's name, or NULL when not started through a tool's script. */
static inline const char* JournalCommand(int argc, char** argv) {
    if (argc < 2) {
        return NULL;
    }
    const char* slash = strrchr(argv[1], '/');
    const char* tool = slash != NULL ? slash + 1 : argv[1];

    char line[8192];
    size_t length = 0;
    for (int i = 1; i < argc; ++i) {
        const char* word = i == 1 ? tool : argv[i];
        const size_t w = strlen(word);
        if (length + w + 2 > sizeof(line)) {
            break;
        }
        if (i > 1) {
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
