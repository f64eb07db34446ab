/* The simulated router's records of the commands run.
 *
 * /sim/journal is the stand-ins' and shell-tool wrappers' own: each tool of
 * the router is a one-line script whose #! line names the wrapper or the
 * stand-in, so the kernel starts it as
 *     PROGRAM TOOL-PATH ARG...
 * and a test may replace one tool's file without touching the others. Each
 * appends "TOOL ARG..." to /sim/journal, one line, written at once.
 *
 * /sim/commands is every command, in the order they ran: the ARM programs
 * the kernel started (arm-start), the stand-ins and this machine's tools
 * run in place of the router's. Each writer appends one line at once with
 * O_APPEND, so the order of the lines is the kernel's order of the appends:
 * its kind, then the program and its arguments, each field percent-encoded
 * and the fields separated by spaces. */
#pragma once

#include <fcntl.h>
#include <stddef.h>
#include <string.h>
#include <unistd.h>

static const char kCommands[] = "/sim/commands";
enum { kRecordSize = 8192 };

/* Appends `text` to `record` with every byte that would break a field
 * percent-encoded; returns the new length, or `size` once it is full. */
static inline size_t AppendField(char* record, size_t length, size_t size, const char* text) {
    static const char kHex[] = "0123456789ABCDEF";
    for (const unsigned char* c = (const unsigned char*)text; *c != '\0' && length < size; ++c) {
        if (*c > ' ' && *c < 0x7f && *c != '%') {
            record[length++] = (char)*c;
        } else if (length + 3 <= size) {
            record[length++] = '%';
            record[length++] = kHex[*c >> 4];
            record[length++] = kHex[*c & 0xf];
        } else {
            length = size;
        }
    }
    return length;
}

/* Appends one line to `file`, written at once, so that records of
 * processes that run at the same time do not mix: `kind` (when not NULL),
 * `first` and the fields, encoded, then `reason` as it is. */
static inline void WriteRecord(const char* file, const char* kind, const char* first,
                               char* const* fields, const char* reason) {
    char record[kRecordSize];
    const size_t room = sizeof(record) - 1; /* the line feed's */
    size_t length = 0;
    if (kind != NULL) {
        length = AppendField(record, length, room, kind);
        record[length++] = ' ';
    }
    length = AppendField(record, length, room, first);
    for (char* const* field = fields; field != NULL && *field != NULL && length < room; ++field) {
        record[length++] = ' ';
        length = AppendField(record, length, room, *field);
    }
    if (reason != NULL && length < room) {
        record[length++] = ' ';
        const size_t n = strlen(reason) < room - length ? strlen(reason) : room - length;
        memcpy(record + length, reason, n);
        length += n;
    }
    record[length++] = '\n';
    const int fd = open(file, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd >= 0) {
        (void)!write(fd, record, length);
        close(fd);
    }
}

/* Journals the command of the tool at argv[1] with its arguments argv[2]...,
 * and records it in /sim/commands as `kind` unless that is NULL; returns the
 * tool's name, or NULL when not started through a tool's script. */
static inline const char* JournalCommand(int argc, char** argv, const char* kind) {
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
    if (kind != NULL) {
        WriteRecord(kCommands, kind, tool, argv + 2, NULL);
    }
    return tool;
}
