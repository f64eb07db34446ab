"""The SoC's watchdog count in the simulated router: milliseconds, 32 bits
little-endian, at the register's place in the router's /sim/mem. The
rehearsal sets the firmware's count before the run and reads the count the
upgrader left."""

import struct

COUNT_AT = 0x80056050
FIRMWARE_COUNT_MS = 60000


def set_count(mem, ms):
    with open(mem, "r+b") as f:
        f.seek(COUNT_AT)
        f.write(struct.pack("<I", ms))


def count(mem):
    with open(mem, "rb") as f:
        f.seek(COUNT_AT)
        return int.from_bytes(f.read(4), "little")
