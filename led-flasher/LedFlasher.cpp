#include "led-flasher/LedFlasher.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>

namespace {

constexpr const char* kLedClass = "/sys/class/leds/";
constexpr const char* kBrightness = "/brightness";

// Probed in this order; a board is known by its green status LED.
constexpr const char* kBoards[] = {"brask",   "tollo", "merrin", "quelm_mkII",
                                   "ostavir", "vunt",  "pimbra"};

constexpr unsigned kOff = 0;
constexpr unsigned kOn = 127;
// Room for any value, "255\n" at most, and its NUL.
constexpr size_t kBrightnessTextSize = 8;
constexpr useconds_t kHalfCycleMicroseconds = 500000;
constexpr unsigned kIdleSeconds = 1;

struct LedWrite {
    const char* led;
    const char* colour;
    unsigned value;
};

// Each LED's lit colour is switched off before its other colour is switched
// on, so no LED ever shows both at once.
constexpr LedWrite kPhaseA[] = {
    {"status", "red", kOff},       {"status", "green", kOn},      {"signal", "green", kOff},
    {"signal", "red", kOn},        {"signal_one", "green", kOff}, {"signal_one", "red", kOn},
    {"signal_two", "green", kOff}, {"signal_two", "red", kOn},
};
constexpr LedWrite kPhaseB[] = {
    {"status", "green", kOff},   {"status", "red", kOn},       {"signal", "red", kOff},
    {"signal", "green", kOn},    {"signal_one", "red", kOff},  {"signal_one", "green", kOn},
    {"signal_two", "red", kOff}, {"signal_two", "green", kOn},
};

// Closes its descriptor on every way out. The flasher shares nothing with the
// upgrader but the process table, so it owns its one kind of handle itself.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) {
            (void)close(fd_);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    bool IsOpen() const { return fd_ >= 0; }
    int Get() const { return fd_; }

private:
    const int fd_;
};

template <size_t N>
void WritePhase(const std::string& board, const LedWrite (&phase)[N]) {
    // A board may lack some LEDs (signal_two, say): those writes fail and
    // the cycle goes on.
    for (const LedWrite& write : phase) {
        (void)set_led_color_brightness(board, write.led, write.colour, write.value);
    }
}

}  // namespace

bool FileExists(const std::string& path) {
    if (path.empty()) {
        return false;
    }
    return Descriptor(open(path.c_str(), O_RDONLY | O_CLOEXEC)).IsOpen();
}

bool find_board(std::string& board) {
    for (const char* candidate : kBoards) {
        if (FileExists(std::string(kLedClass) + candidate + ":green:status")) {
            board = candidate;
            return true;
        }
    }
    return false;
}

bool set_led_brightness(const std::string& path, uint8_t value) {
    const Descriptor fd(open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd.IsOpen()) {
        return false;
    }
    char text[kBrightnessTextSize];
    const int length = std::snprintf(text, sizeof(text), "%d\n", value);
    const ssize_t written = write(fd.Get(), text, static_cast<size_t>(length));
    if (written == length) {
        return true;
    }
    std::printf("Unsuccessful write of \"%s\" to %s: %zd\n", text, path.c_str(), written);
    // The flasher only ever ends by a signal: unflushed notes would be lost.
    std::fflush(stdout);
    return false;
}

bool set_led_color_brightness(const std::string& board, const std::string& led,
                              const std::string& colour, unsigned value) {
    return set_led_brightness(kLedClass + board + ":" + colour + ":" + led + kBrightness,
                              static_cast<uint8_t>(value & 0xFF));
}

void RunLedFlasher() {
    std::string board;
    if (!find_board(board)) {
        syslog(LOG_INFO, "%s", "Unable to find board to toggle LED's\n");
        // Stay alive: the upgrader stops this program by its command line.
        for (;;) {
            sleep(kIdleSeconds);
        }
    }
    for (;;) {
        usleep(kHalfCycleMicroseconds);
        WritePhase(board, kPhaseA);
        usleep(kHalfCycleMicroseconds);
        WritePhase(board, kPhaseB);
    }
}
