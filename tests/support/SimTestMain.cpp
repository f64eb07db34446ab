// Entry of every test program: the guard that keeps tests off the host.
//
// The code under test kills processes, deletes trees under /usr and /etc and
// writes /dev/mem. Outside the simulated router every test fails at once.

#include <cstdio>

#include <gtest/gtest.h>

#include "support/SimRouter.h"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (!simtest::InsideSimRouter()) {
        std::fprintf(stderr,
                     "FAILED: these tests run only inside the simulated router "
                     "(build/simrouter/simrouter -- %s); refusing to touch this machine\n",
                     argv[0]);
        return 1;
    }
    return RUN_ALL_TESTS();
}
