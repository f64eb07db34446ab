// A program of the build for the simulated router's own tests, started the
// way the upgrader starts its helpers: "exit N" exits with status N, "argv0"
// prints its argv[0], and with no argument it waits until a signal ends it.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    if (argc > 2 && std::strcmp(argv[1], "exit") == 0) {
        return std::atoi(argv[2]);
    }
    if (argc > 1 && std::strcmp(argv[1], "argv0") == 0) {
        std::printf("%s\n", argv[0]);
        return 0;
    }
    pause();
    return 0;
}
