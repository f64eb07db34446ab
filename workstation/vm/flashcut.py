"""Cuts inside the flash's own writes, as the host plans and reads them
(the guest's side is vrouter/flash-cut).

A cut run's plan is one line in the root's /sim/vm/flash-cut-plan:
- "count": the run counts UBI's header writes, the only writes UBI's
  power-cut emulation counts: an erase counter header after each erase (by
  UBI's background thread, after UBIFS gave a block back) and a volume
  identifier header for each block UBIFS takes (in UBIFS's commits and when a
  journal head moves on). The guest's trace of them comes back in
  /sim/vm/flash-writes.
- "ubi N": UBI refuses the N-th of those writes from the command's start and,
  read-only from then, every write after it. Nothing of that write reaches
  the flash, and the blocks UBIFS had written stay whole. N >= 2: the
  emulation arms itself on the first header write.
- "ubifs": UBIFS's recovery testing cuts one of its own writes where its
  random draw falls (at once, or after up to a minute or up to 10000 of its
  writes, and then far more often in its master, log, LPT and index blocks
  than in the journal's), writing a part of that write torn: the rest of
  its write unit 0xFF or random bytes. It cannot be placed; UBI goes on
  with the erasures it had queued until the kernel's crash.

When a cut comes, the guest stops every process, writes the kernel's words
and one line about it on the console and crashes the kernel: the cut run's
console tells whether and when it came, how many lines the working log had
and how many steps the run had begun then (Came). The dump boot
that reads the flash back (vrouter/init) writes what UBI and UBIFS logged
while recovering on its console.
"""

import os
import re
from dataclasses import dataclass
from typing import List, Optional

PLAN_FILE = "sim/vm/flash-cut-plan"
WRITES_FILE = "sim/vm/flash-writes"
COUNT = "count"
UBIFS = "ubifs"
# The kinds of cut: placed at one of UBI's header writes, or UBIFS's own.
KINDS = ("ubi", UBIFS)
# UBI's emulation counts from the header write after the one that arms it.
FIRST_UBI_CUT = 2
CAME = "vrouter: flash cut came: "
KERNEL = "vrouter: kernel: "
RECOVERY_WORDS = re.compile(r"recover|error|warning")
SPEAKER = re.compile(r"^UBIFS (warning |error )?\(ubi\d+:\d+( pid \d+)?\): (\w+ \[ubifs\]: )?")
# UBIFS's banner of its own cut: the line before it says where.
BANNER = "=========="
# One line of the kernel's function trace: task-pid, CPU, flags, seconds,
# the function and its caller.
TRACE_LINE = re.compile(r"^\s*(\S+)\s+\[\d+\]\s+\S+\s+([0-9.]+): (ubi_io_write_\w+) <-(\S+)")
HEADERS = {"ubi_io_write_ec_hdr": "erase counter", "ubi_io_write_vid_hdr": "volume identifier"}


@dataclass(frozen=True)
class HeaderWrite:
    """One of UBI's header writes in a counting run, numbered from 1 as the
    plan "ubi N" counts them."""
    number: int
    seconds: float  # since the machine's boot
    task: str       # the writing task and its pid: "upgrader-136", "ubi_bgt0d-100"
    header: str     # "erase counter" or "volume identifier"
    caller: str


@dataclass(frozen=True)
class Came:
    """A cut that came, from the cut run's console."""
    seconds: float   # since the machine's boot
    log_lines: int   # the working log's lines then (0 when there was none)
    # The steps the run had begun then, by the cut library's counter (None
    # without one): the processes stopped as the cut was seen.
    steps: Optional[int]
    # False when the command had ended before the cut was seen: the lines and
    # the steps are the run's last.
    running: bool
    kernel: List[str]  # what the kernel said of it


def plan(root: str, words: str) -> None:
    """The run in ROOT (laid out, not yet booted) cuts as WORDS say."""
    path = os.path.join(root, PLAN_FILE)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(words + "\n")


def ubi_plan(number: int) -> str:
    return f"ubi {number}"


def header_writes(root: str) -> List[HeaderWrite]:
    """The header writes a counting run in ROOT made, in their order."""
    writes: List[HeaderWrite] = []
    try:
        with open(os.path.join(root, WRITES_FILE), encoding="utf-8", errors="replace") as f:
            for line in f:
                match = TRACE_LINE.match(line)
                if match:
                    writes.append(HeaderWrite(len(writes) + 1, float(match.group(2)),
                                              match.group(1), HEADERS[match.group(3)],
                                              match.group(4)))
    except OSError:
        pass
    return writes


def spread(total: int, cuts: int) -> List[int]:
    """CUTS header write numbers spread evenly over a run that made TOTAL,
    the last one among them; fewer when the run made fewer."""
    if total < FIRST_UBI_CUT or cuts <= 0:
        return []
    room = total - FIRST_UBI_CUT + 1
    if cuts >= room:
        return list(range(FIRST_UBI_CUT, total + 1))
    return [FIRST_UBI_CUT + (room - 1) * i // (cuts - 1) if cuts > 1 else total
            for i in range(cuts)]


def came(console: str) -> Optional[Came]:
    """The cut that came in a cut run whose console is CONSOLE, or None."""
    kernel = [line[len(KERNEL):] for line in console.splitlines() if line.startswith(KERNEL)]
    for line in console.splitlines():
        if line.startswith(CAME):
            words = line[len(CAME):].split()
            if len(words) == 4 and words[0].isdigit() and words[1].isdigit() and \
                    (words[2].isdigit() or words[2] == "-"):
                return Came(int(words[0]) / 1e6, int(words[1]),
                            int(words[2]) if words[2].isdigit() else None,
                            words[3] == "running", kernel)
    return None


def short(line: str) -> str:
    """A line of UBIFS's without its device, process and function."""
    return SPEAKER.sub("", line)


def recovery(kernel: List[str]) -> List[str]:
    """Of what the dump boot's kernel logged (KERNEL), what UBIFS's recovery
    did and any error, without the time stamps."""
    return [re.sub(r"^\[[ 0-9.]*\] ", "", line) for line in kernel
            if RECOVERY_WORDS.search(line)]
