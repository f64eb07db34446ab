"""Reading a recorded run: strace-run's output as calls in the order they
took effect.

strace -f writes one line per call; a call that another process interrupts
is split into "<unfinished ...>" and "<... NAME resumed>", and it takes
effect when it resumes. The data of every write follows its line as a hex
dump (-e write=all), so no write is cut short by the string limit. Threads
are processes of their own here, as strace shows them: each Spawn carries
the flags of the call that made it, which say what the new process shares.
"""

from __future__ import annotations

import re
from dataclasses import dataclass, field
from typing import Dict, FrozenSet, Iterable, List, Optional, Set, Tuple, Union

_LINE = re.compile(r"^(\d+) +(.*)$")
_CALL = re.compile(r"^([A-Za-z_][A-Za-z0-9_]*)\(")
_RESUMED = re.compile(r"^<\.\.\. ([A-Za-z_][A-Za-z0-9_]*|\?\?\?) resumed>(.*)$")
_EXITED = re.compile(r"^\+\+\+ exited with (\d+) \+\+\+$")
_KILLED = re.compile(r"^\+\+\+ killed by (SIG[A-Z0-9]+)")
_SUPERSEDED = re.compile(r"^\+\+\+ superseded by execve in pid (\d+) \+\+\+$")
_FLAGS = re.compile(r"\bflags=([A-Z0-9_|]+)")
_UNFINISHED = " <unfinished ...>"
# strace names a call "???" when the process was killed as it entered it (cut
# in two, "unfinished" and "resumed", when another process's line came
# between): a fatal signal at the entry stop means the kernel never ran it.
_UNNAMED_UNRETURNED = re.compile(r"^\?\?\?\([^)]*\) += \?$")
_FORKS = ("fork", "vfork", "clone", "clone3")
_SIGNALS = {"SIGHUP": 1, "SIGINT": 2, "SIGQUIT": 3, "SIGABRT": 6, "SIGKILL": 9,
            "SIGSEGV": 11, "SIGPIPE": 13, "SIGALRM": 14, "SIGTERM": 15}


class TraceError(Exception):
    """The trace holds something the reader cannot take apart."""


@dataclass
class Call:
    """One system call that completed: its raw argument and result texts."""

    index: int
    pid: int
    name: str
    args: List[str]
    result: str
    line: int
    data: bytes = b""  # what a write call wrote

    @property
    def failed(self) -> bool:
        return not self.result or self.result[0] in "-?"

    @property
    def value(self) -> int:
        """The result as a number (a descriptor, a count, a position)."""
        return number(self.result)

    def text(self) -> str:
        return "%s(%s) = %s" % (self.name, ", ".join(self.args), self.result)


@dataclass
class Spawn:
    """A process made by another one, with the text of the call that made
    it (fork, vfork, clone or clone3)."""

    index: int
    pid: int
    parent: int
    flags: str
    line: int

    def clone_flags(self) -> FrozenSet[str]:
        """The CLONE_ flags of the call: none for fork and vfork, which
        share neither descriptors nor folders."""
        found = _FLAGS.search(self.flags)
        return frozenset(found.group(1).split("|")) if found else frozenset()


@dataclass
class Exit:
    """The end of a process: its exit status, or minus the killing signal."""

    index: int
    pid: int
    status: int
    line: int


@dataclass
class Superseded:
    """A thread's execve: the thread ends its group's other threads and
    takes the pid of the group's leader, which ends."""

    index: int
    pid: int  # the leader's, which the thread takes
    thread: int
    line: int


@dataclass
class Trace:
    events: List[Union[Call, Spawn, Superseded, Exit]] = field(default_factory=list)  # in order
    first_pid: int = 0


def number(text: str) -> int:
    """The number a result or an argument starts with (decimal or hex)."""
    match = re.match(r"^\[?(-?(?:0x[0-9a-fA-F]+|\d+))", text)
    if match is None:
        raise TraceError("not a number: %r" % text)
    return int(match.group(1), 0)


def unquote(text: str) -> bytes:
    """The bytes of a quoted string as strace prints it ("..." and escapes)."""
    if not text.startswith('"'):
        raise TraceError("not a string: %r" % text)
    out = bytearray()
    i = 1
    simple = {"n": 10, "t": 9, "r": 13, "v": 11, "f": 12, "a": 7, "b": 8, "e": 27,
              '"': 34, "\\": 92, "'": 39, "?": 63}
    while i < len(text):
        c = text[i]
        if c == '"':
            return bytes(out)
        if c != "\\":
            out += c.encode()
            i += 1
            continue
        e = text[i + 1]
        if e == "x":
            out.append(int(text[i + 2:i + 4], 16))
            i += 4
        elif e in "01234567":
            j = i + 1
            while j < len(text) and j < i + 4 and text[j] in "01234567":
                j += 1
            out.append(int(text[i + 1:j], 8) & 0xFF)
            i = j
        elif e in simple:
            out.append(simple[e])
            i += 2
        else:
            raise TraceError("unknown escape in %r" % text)
    raise TraceError("unterminated string: %r" % text)


def annotation(text: str) -> Optional[str]:
    """The path that -y gives a descriptor argument: 3</tmp/x> -> /tmp/x."""
    start = text.find("<")
    if start < 0 or not text.endswith(">"):
        return None
    path = text[start + 1:-1]
    path = re.sub(r"\\x([0-9a-fA-F]{2})", lambda m: chr(int(m.group(1), 16)), path)
    return path[:-len(" (deleted)")] if path.endswith(" (deleted)") else path


def split_arguments(text: str) -> Tuple[List[str], str]:
    """The top-level arguments of a call's text after "NAME(", and what
    follows the closing parenthesis."""
    args: List[str] = []
    depth, start, i = 0, 0, 0
    closing = {"(": ")", "[": "]", "{": "}"}
    while i < len(text):
        c = text[i]
        if c == '"':
            i += 1
            while i < len(text) and text[i] != '"':
                i += 2 if text[i] == "\\" else 1
        elif c == "<" and i > 0 and (text[i - 1].isalnum() or text[i - 1] == "]"):
            end = text.find(">", i)
            if end < 0:
                raise TraceError("unterminated descriptor path: %r" % text)
            i = end
        elif c in closing:
            depth += 1
        elif c in ")]}":
            if depth == 0:
                if c != ")":
                    raise TraceError("unbalanced call text: %r" % text)
                last = text[start:i].strip()
                if last or args:
                    args.append(last)
                return args, text[i + 1:]
            depth -= 1
        elif c == "," and depth == 0:
            args.append(text[start:i].strip())
            start = i + 1
        i += 1
    raise TraceError("call text without its closing parenthesis: %r" % text)


def array_items(text: str) -> List[str]:
    """The items of an array argument such as execve's argv."""
    if not text.startswith("["):
        return []
    items, _ = split_arguments(text[1:-1] + ")")
    return [item for item in items if item != "..."]


_DUMP = re.compile(r"^ \| [0-9a-f]+  ")
_DUMP_COLUMNS = 16 * 3 + 1  # sixteen "xx " and the gap after the eighth


def _dump_bytes(line: str) -> bytes:
    # " | 00000  68 65 6c ... 6f  72 6c 64 0a    hello.world. |": the hex
    # columns stand between the offset and the characters.
    start = _DUMP.match(line)
    if start is None:
        raise TraceError("not a dump line: %r" % line)
    return bytes(int(h, 16) for h in line[start.end():start.end() + _DUMP_COLUMNS].split())


def _called(text: str) -> Optional[str]:
    """The name of the call that text shows, if any."""
    match = _CALL.match(text)
    return match.group(1) if match else None


def read(path: str) -> Trace:
    """The Trace in a file that strace-run wrote."""
    with open(path, "r", encoding="latin-1") as f:
        return parse(f)


def parse(lines: Iterable[str]) -> Trace:
    trace = Trace()
    pending: Dict[int, str] = {}  # pid -> text of an unfinished call
    known: Set[int] = set()
    guessed: Dict[int, Spawn] = {}  # pid -> a child's Spawn, shown before its fork returned
    last_call: Optional[Call] = None
    for number_, raw in enumerate(lines, 1):
        raw = raw.rstrip("\n")
        if raw.startswith(" | "):
            if last_call is None:
                raise TraceError("line %d: a dump without its call" % number_)
            last_call.data += _dump_bytes(raw)
            continue
        if raw.startswith(" * "):
            continue  # "N bytes in buffer K" of a vectored write
        match = _LINE.match(raw)
        if match is None:
            if raw.strip():
                raise TraceError("line %d: not a trace line: %r" % (number_, raw))
            continue
        pid, content = int(match.group(1)), match.group(2)
        last_call = None
        if not trace.first_pid:
            trace.first_pid = pid
            known.add(pid)
        if pid not in known:
            # A child's first call can come before its parent's fork
            # returns; its parent is the one waiting in a fork.
            parents = [p for p, text in pending.items() if _called(text) in _FORKS]
            if not parents:
                raise TraceError("line %d: process %d appears from nowhere" % (number_, pid))
            known.add(pid)
            guessed[pid] = Spawn(len(trace.events), pid, parents[-1], pending[parents[-1]],
                                 number_)
            trace.events.append(guessed[pid])
        if content.startswith("---"):
            continue  # a signal delivered
        superseded = _SUPERSEDED.match(content)
        if superseded:
            # strace goes on with the thread's unfinished execve under the
            # leader's pid.
            thread = int(superseded.group(1))
            pending.pop(pid, None)
            if thread in pending:
                pending[pid] = pending.pop(thread)
            known.discard(thread)
            trace.events.append(Superseded(len(trace.events), pid, thread, number_))
            continue
        exited = _EXITED.match(content)
        killed = _KILLED.match(content)
        if exited or killed:
            pending.pop(pid, None)
            known.discard(pid)  # a pid may come again for another process
            status = int(exited.group(1)) if exited else \
                -_SIGNALS.get(killed.group(1) if killed else "", 0)
            trace.events.append(Exit(len(trace.events), pid, status, number_))
            continue
        resumed = _RESUMED.match(content)
        if resumed:
            if pid not in pending:
                raise TraceError("line %d: resumed call never started" % number_)
            content = pending.pop(pid) + resumed.group(2)
        if content.endswith(_UNFINISHED):
            pending[pid] = content[:-len(_UNFINISHED)]
            continue
        if _UNNAMED_UNRETURNED.match(content):
            continue
        call = _CALL.match(content)
        if call is None:
            raise TraceError("line %d: not a call: %r" % (number_, content))
        args, rest = split_arguments(content[call.end():])
        if "=" not in rest:
            continue  # a call that never returned (the process ended in it)
        result = rest.split("=", 1)[1].strip()
        last_call = Call(len(trace.events), pid, call.group(1), args, result, number_)
        trace.events.append(last_call)
        if last_call.name in _FORKS and not last_call.failed:
            child = last_call.value
            if child in guessed:
                # Several forks may have been waiting: the one that returns
                # the child's pid made it.
                guessed[child].parent, guessed[child].flags = pid, last_call.text()
                del guessed[child]
            elif child not in known:
                known.add(child)
                trace.events.append(Spawn(len(trace.events), child, pid, last_call.text(),
                                          number_))
    return trace
