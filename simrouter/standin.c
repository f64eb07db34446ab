/* Recording stand-in for a router tool that this machine must not run
 * (pkill, mount, umount, systemctl and the MTD tools): it journals its
 * command line (in /sim/commands as a "stand-in") and exits with the status in /sim/status/<tool> (default 0).
 * The MTD tools work on simulated partitions, the files
 * /sim/partitions/<device name>, and only when they are to succeed:
 *     mtd_debug read|write DEVICE OFFSET LENGTH FILE
 *     nanddump [-f FILE] [-s OFFSET] [-l LENGTH] ... DEVICE   (whole 2048-byte pages)
 *     nandwrite [-p] [-m] [-s OFFSET] DEVICE FILE
 * Started through the tool's one-line script (see journal.h), so argv[1] is
 * the tool and its arguments follow; built static for this machine, like the
 * shell-tool wrappers. */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "journal.h"

static const char kStatus[] = "/sim/status/";
static const char kPartitions[] = "/sim/partitions/";
enum { kNandPage = 2048 };

static char* ReadAll(const char* path, size_t* size) {
    FILE* f = fopen(path, "rb");
    if (f == NULL) {
        return NULL;
    }
    char* data = NULL;
    size_t length = 0;
    char chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof(chunk), f)) > 0) {
        char* grown = realloc(data, length + n + 1);
        if (grown == NULL) {
            break;
        }
        data = grown;
        memcpy(data + length, chunk, n);
        length += n;
    }
    fclose(f);
    *size = length;
    return data != NULL ? data : calloc(1, 1);
}

static int WriteAll(const char* path, const char* data, size_t size) {
    FILE* f = fopen(path, "wb");
    if (f == NULL) {
        return 0;
    }
    const int ok = fwrite(data, 1, size, f) == size;
    return fclose(f) == 0 && ok;
}

/* A number as the shell's arithmetic reads it: decimal, 0x hex, 0 octal. */
static size_t Number(const char* text) { return (size_t)strtoull(text, NULL, 0); }

static void PartitionOf(const char* device, char* path, size_t size) {
    const char* slash = strrchr(device, '/');
    snprintf(path, size, "%s%s", kPartitions, slash != NULL ? slash + 1 : device);
}

static int IsFile(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

/* The partition's bytes from OFFSET on, LENGTH of them (all with -1), to OUT. */
static void ReadRange(const char* part, size_t offset, long long length, const char* out) {
    size_t size = 0;
    char* data = ReadAll(part, &size);
    if (data == NULL) {
        return;
    }
    const size_t from = offset < size ? offset : size;
    size_t n = size - from;
    if (length >= 0 && (size_t)length < n) {
        n = (size_t)length;
    }
    (void)WriteAll(out, data + from, n);
    free(data);
}

/* Puts FILE's bytes (LENGTH of them, all with -1) into the partition at
 * OFFSET, keeping the bytes around them; the new partition replaces the old
 * by a rename. */
static void WriteRange(const char* part, size_t offset, const char* file, long long length) {
    size_t size = 0;
    size_t fileSize = 0;
    char* old = ReadAll(part, &size);
    char* in = ReadAll(file, &fileSize);
    if (old == NULL || in == NULL) {
        free(old);
        free(in);
        return;
    }
    const size_t head = offset < size ? offset : size;
    const size_t put = length >= 0 && (size_t)length < fileSize ? (size_t)length : fileSize;
    const size_t end = head + put;
    const size_t tail = end < size ? size - end : 0;
    char* fresh = malloc(end + tail + 1);
    if (fresh != NULL) {
        memcpy(fresh, old, head);
        memcpy(fresh + head, in, put);
        memcpy(fresh + end, old + end, tail);
        char next[4096];
        snprintf(next, sizeof(next), "%s.new", part);
        if (WriteAll(next, fresh, end + tail)) {
            rename(next, part);
        }
        free(fresh);
    }
    free(old);
    free(in);
}

static int Status(const char* tool) {
    char path[4096];
    snprintf(path, sizeof(path), "%s%s", kStatus, tool);
    FILE* f = fopen(path, "r");
    if (f == NULL) {
        return 0;
    }
    int status = 0;
    if (fscanf(f, "%d", &status) != 1) {
        status = 0;
    }
    fclose(f);
    return status;
}

int main(int argc, char** argv) {
    const char* tool = JournalCommand(argc, argv, "stand-in");
    if (tool == NULL) {
        fprintf(stderr, "standin: started as the #! line of a tool's script\n");
        return 127;
    }
    /* The tool's own arguments, as if it were started itself. */
    --argc;
    ++argv;
    const int status = Status(tool);
    if (status != 0) {
        return status;
    }
    char part[4096];
    if (strcmp(tool, "mtd_debug") == 0 && argc >= 6) {
        PartitionOf(argv[2], part, sizeof(part));
        if (IsFile(part) && strcmp(argv[1], "read") == 0) {
            ReadRange(part, Number(argv[3]), (long long)Number(argv[4]), argv[5]);
        } else if (IsFile(part) && strcmp(argv[1], "write") == 0) {
            WriteRange(part, Number(argv[3]), argv[5], (long long)Number(argv[4]));
        }
    } else if (strcmp(tool, "nanddump") == 0) {
        const char* out = NULL;
        const char* device = "";
        size_t from = 0;
        long long length = -1;
        for (int i = 1; i < argc; ++i) {
            if (strcmp(argv[i], "-f") == 0 && i + 1 < argc) {
                out = argv[++i];
            } else if (strcmp(argv[i], "-s") == 0 && i + 1 < argc) {
                from = Number(argv[++i]);
            } else if (strcmp(argv[i], "-l") == 0 && i + 1 < argc) {
                length = (long long)((Number(argv[++i]) + kNandPage - 1) / kNandPage * kNandPage);
            } else if (argv[i][0] != '-') {
                device = argv[i];
            }
        }
        PartitionOf(device, part, sizeof(part));
        if (out != NULL && IsFile(part)) {
            ReadRange(part, from, length, out);
        }
    } else if (strcmp(tool, "nandwrite") == 0) {
        size_t from = 0;
        int i = 1;
        for (; argc - i > 2; ++i) {
            if (strcmp(argv[i], "-s") == 0) {
                from = Number(argv[++i]);
            }
        }
        if (argc - i == 2) {
            PartitionOf(argv[i], part, sizeof(part));
            if (IsFile(part)) {
                WriteRange(part, from, argv[i + 1], -1);
            }
        }
    }
    return 0;
}
