// Stand-in for the router firmware's watchdog feeder.
//
// The upgrader starts the feeder by its path and stops it by its command
// line, so it must be a compiled program: a script shows in /proc under its
// interpreter's name. While it runs it feeds the SoC watchdog once a second
// by writing back the count it found in the register block at start, so the
// count never runs down. Its life is recorded in /sim/watchdog-feeder.log:
// "started <argv0>", then "stopped by signal <n> after <k> feeds" when
// SIGTERM or SIGINT ends it.

#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "WatchdogCount.h"

namespace {

constexpr const char* kRecord = "/sim/watchdog-feeder.log";
constexpr unsigned kFeedIntervalSeconds = 1;

volatile sig_atomic_t gStopSignal = 0;

void Stop(int signal) { gStopSignal = signal; }

void Record(const std::string& line) {
    FILE* record = std::fopen(kRecord, "a");
    if (record == nullptr) {
        return;
    }
    std::fprintf(record, "%s\n", line.c_str());
    std::fclose(record);
}

}  // namespace

int main(int, char** argv) {
    struct sigaction action {};
    action.sa_handler = Stop;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    Record(std::string("started ") + argv[0]);
    volatile uint32_t* count = simrouter::MapWatchdogCount();
    const uint32_t feed = count != nullptr ? *count : 0;
    unsigned long feeds = 0;
    while (gStopSignal == 0) {
        if (count != nullptr) {
            *count = feed;
            ++feeds;
        }
        sleep(kFeedIntervalSeconds);
    }
    Record("stopped by signal " + std::to_string(gStopSignal) + " after " + std::to_string(feeds) +
           " feeds");
    return 0;
}
