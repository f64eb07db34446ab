// The hardware at the edges of an upgrade run: the reboot through the SoC's
// watchdog and the repair of the RTC's oscillator-stop flag.
#pragma once

#include <string>

// Flushes the filesystems, stops the watchdog feeder and the LED flasher
// (each by the start of its command line, SIGKILL after about 11 seconds),
// shortens the watchdog count to 5000 ms and sleeps 15 seconds, during which
// the board resets. Returns exitStatus unchanged when it wakes, and at once,
// with nothing armed, when /dev/mem cannot be opened or mapped.
int SyncAndReboot(const std::string& feederPath, const std::string& flasherPath, int exitStatus);

// Clears the oscillator-stop flag in the RTC's flags register when the clock
// chip is present on I2C bus 0; failures go to the upgrade log.
void RepairRtcOscillatorFlag();
