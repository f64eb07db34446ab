// upgrader WATCHDOG-FEEDER-PATH LED-FLASHER-PATH: one upgrade run.
#include "upgrader/UpgradeRun.h"

int main(int argc, char** argv) { return RunUpgrade(argc, argv); }
