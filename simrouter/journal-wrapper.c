/* A shell tool of the simulated router (mv, touch, rm, cat, tail, head,
 * sleep), started through its one-line script (see journal.h): journals its
 * command line to /sim/journal as "TOOL ARG...", then runs the real tool:
 * this machine's from /sim/real (in /sim/commands a "host-tool"), or, where
 * the tool's script sits in /sim/bin ahead of an image's own tools on PATH,
 * the image's own (an "image-tool").
 *
 * Built static for this machine, so that it needs nothing of the router's
 * root: an image keeps its own loader and libraries, and no folder of this
 * machine's is added to it. */

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "journal.h"

static const char kImageTools[] = "/sim/bin/";
static const char kRealTools[] = "/sim/real/";
static const char kImagePath[] = "/sim/bin:";

int main(int argc, char** argv) {
    const int imageTool = argc >= 2 && strncmp(argv[1], kImageTools, sizeof(kImageTools) - 1) == 0;
    const char* tool = JournalCommand(argc, argv, imageTool ? "image-tool" : "host-tool");
    if (tool == NULL) {
        fprintf(stderr, "journal-wrapper: started as the #! line of a tool's script\n");
        return 127;
    }
    char real[4096];
    char** command = argv + 1;
    if (imageTool) {
        const char* path = getenv("PATH");
        if (path != NULL && strncmp(path, kImagePath, sizeof(kImagePath) - 1) == 0) {
            setenv("PATH", path + sizeof(kImagePath) - 1, 1);
        }
        snprintf(real, sizeof(real), "%s", tool);
        command[0] = real;
        execvp(real, command);
    } else {
        snprintf(real, sizeof(real), "%s%s", kRealTools, tool);
        command[0] = real;
        execv(real, command);
    }
    fprintf(stderr, "%s: %s\n", tool, strerror(errno));
    return errno == ENOENT ? 127 : 126;
}
