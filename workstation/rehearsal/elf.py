"""What a 32-bit ARM program needs to start: its loader and its libraries,
read from its ELF headers."""

import struct

ELF_MAGIC = b"\x7fELF"
MACHINES = {0x28: "arm", 0x3E: "host"}
PT_LOAD, PT_DYNAMIC, PT_INTERP = 1, 2, 3
DT_NULL, DT_NEEDED, DT_STRTAB = 0, 1, 5


def machine(data):
    """arm, host or unknown, from a file's first 20 bytes."""
    if len(data) < 20 or data[:4] != ELF_MAGIC:
        return "unknown"
    return MACHINES.get(struct.unpack_from("<H", data, 18)[0], "unknown")


def needs(path):
    """(loader or None, [needed sonames]) of a 32-bit little-endian ELF file;
    (None, []) for anything else."""
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 52 or data[:4] != ELF_MAGIC or data[4] != 1 or data[5] != 1:
        return None, []
    phoff, = struct.unpack_from("<I", data, 28)
    phentsize, phnum = struct.unpack_from("<HH", data, 42)
    loads, dynamic, loader = [], None, None
    for i in range(phnum):
        at = phoff + i * phentsize
        if at + 32 > len(data):
            break
        kind, offset, vaddr, _, filesz = struct.unpack_from("<IIIII", data, at)
        if kind == PT_LOAD:
            loads.append((vaddr, offset, filesz))
        elif kind == PT_DYNAMIC:
            dynamic = (offset, filesz)
        elif kind == PT_INTERP:
            loader = data[offset:offset + filesz].rstrip(b"\0").decode(errors="replace")
    if dynamic is None:
        return loader, []

    def file_offset(address):
        for vaddr, offset, filesz in loads:
            if vaddr <= address < vaddr + filesz:
                return offset + address - vaddr
        return None

    needed, strtab = [], None
    for at in range(dynamic[0], dynamic[0] + dynamic[1] - 7, 8):
        tag, value = struct.unpack_from("<iI", data, at)
        if tag == DT_NULL:
            break
        if tag == DT_NEEDED:
            needed.append(value)
        elif tag == DT_STRTAB:
            strtab = file_offset(value)
    if strtab is None:
        return loader, []
    names = []
    for offset in needed:
        end = data.index(b"\0", strtab + offset)
        names.append(data[strtab + offset:end].decode(errors="replace"))
    return loader, names
