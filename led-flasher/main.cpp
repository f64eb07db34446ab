// led-flasher: takes no arguments and runs until it is killed.
#include "led-flasher/LedFlasher.h"

int main() { RunLedFlasher(); }
