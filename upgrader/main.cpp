// upgrader WATCHDOG-FEEDER-PATH LED-FLASHER-PATH: one upgrade run, which
// installs only what one of the built-in package keys signed.
#include "upgrader/PackageKeys.h"
#include "upgrader/UpgradeRun.h"

int main(int argc, char** argv) { return RunUpgrade(argc, argv, vexo::upgrader::PackageKeys()); }
