// The status LED flasher: blinks the router's status and signal LEDs between
// red and green while an upgrade is in progress.
#pragma once

#include <cstdint>
#include <string>

// True when the path is not empty and can be opened read-only; directories
// and other openable objects count as existing.
bool FileExists(const std::string& path);

// Probes the known boards in order by their green status LED; true with the
// first match stored in board, false with board unchanged.
[[nodiscard]] bool find_board(std::string& board);

// Writes the value as "%d\n" to a brightness file in one write. False,
// silently, when the file cannot be opened; false, with a note on standard
// output, when the write is short or fails.
bool set_led_brightness(const std::string& path, uint8_t value);

// set_led_brightness for /sys/class/leds/<board>:<colour>:<led>/brightness
// with the low 8 bits of value.
bool set_led_color_brightness(const std::string& board, const std::string& led,
                              const std::string& colour, unsigned value);

// Finds the board and blinks its LEDs forever; without a known board it
// reports once to syslog and idles forever.
[[noreturn]] void RunLedFlasher();
