"""What a run of the simulated router leaves on record, as typed events:
what the set-up found before the run (Layout, written by
workstation/rehearsal/hooks.py for workstation/rehearsal/run.py), and the
run's own records read once into events (the upgrade log's lines, the
programs started and those that could not start), from which the outcome
is decided (workstation/rehearsal/outcome.py).
"""

from dataclasses import dataclass, field
from typing import Optional

from workstation.serialised import json_name


@dataclass
class StoredCounter:
    """A keyed router's stored security counter: its value, and "sound" or
    why it counts 0 (missing, damaged, ...)."""

    value: int
    state: str


@dataclass
class Supplied:
    """A library or loader the rehearsal copied into the router for its
    build, and where on this machine it came from."""

    path: str
    source: str = field(metadata=json_name("from"))


@dataclass
class Layout:
    """What the set-up laid out and found, before the run changed anything."""

    upgrader: str
    led_flasher: str
    feeder: str
    supplied: list[Supplied]
    free_before: int
    version: Optional[str]
    zadu_sha1: Optional[str]
    security_counter: StoredCounter
