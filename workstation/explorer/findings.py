"""Checking the crash states of one model, and what came of it: each
violation by check, kind and path, with the windows of the run in which a
cut leaves it, named by the events that open and close them."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Dict, List, Optional, Sequence, Tuple

from .crash import Exploration
from .model import Event

# (check, kind, path) of a violation.
Key = Tuple[str, str, str]


def _count(n: int, what: str) -> str:
    return "%d %s%s" % (n, what, "" if n == 1 else "s")


@dataclass
class Window:
    check: str
    kind: str
    path: str
    model: str
    cut_points: int  # cut points of the window
    states: int  # states of the window with the violation
    opened_by: Optional[Event]  # the last event before the window, or None at the start
    closed_by: Optional[Event]  # the first event after it, or None at the end

    def describe(self) -> str:
        start = self.opened_by.describe() if self.opened_by else "the start of the run"
        end = self.closed_by.describe() if self.closed_by else "the end of the run"
        return "%s %s: %s, from %s until %s (%s, %s)" % (
            self.path, self.kind, self.check, start, end, _count(self.cut_points, "cut point"),
            _count(self.states, "state"))

    def to_dict(self) -> Dict[str, Any]:
        def event(e: Optional[Event]) -> Optional[Dict[str, str]]:
            return None if e is None else {"event": e.describe(), "command": e.command}
        return {"check": self.check, "kind": self.kind, "path": self.path, "model": self.model,
                "cutPoints": self.cut_points, "states": self.states,
                "from": event(self.opened_by), "until": event(self.closed_by)}


class Findings:
    def __init__(self, exploration: Exploration) -> None:
        self.exploration = exploration
        self.by_key: Dict[Key, Dict[int, int]] = {}  # -> {cut: states}
        self.violating_states = 0

    @property
    def model(self) -> str:
        model: str = self.exploration.model
        return model

    def windows(self) -> List[Window]:
        events: List[Event] = self.exploration.run.events
        order = {cut: i for i, cut in enumerate(self.exploration.cuts)}
        out = []
        for (check, kind, path), cuts in sorted(self.by_key.items()):
            run: List[int] = []
            for cut in sorted(cuts, key=lambda c: order[c]):
                if run and order[cut] != order[run[-1]] + 1:
                    out.append(self._window(check, kind, path, run, cuts, events))
                    run = []
                run.append(cut)
            out.append(self._window(check, kind, path, run, cuts, events))
        return out

    def _window(self, check: str, kind: str, path: str, run: List[int], cuts: Dict[int, int],
                events: Sequence[Event]) -> Window:
        first, last = run[0], run[-1]
        # A cut of model B or C falls after the writes before it: what opened
        # the window is the event before them.
        opening = first - 1
        while self.model != "A" and opening > 0 and events[opening].kind == "write":
            opening -= 1
        return Window(check, kind, path, self.model, len(run), sum(cuts[c] for c in run),
                      events[opening] if opening >= 0 else None,
                      events[last] if last < len(events) else None)

    def summary(self) -> str:
        """One line of counts: cut points, states, the cap, violations."""
        e = self.exploration
        text = "model %s: %d crash states at %d cut points" % (e.model, e.states, e.cut_points)
        if e.model != "A":
            if e.capped:
                full = sum(c[1] for c in e.capped)
                text += " (cap %d combinations at a cut: %d cuts capped, %d of %d taken)" % (
                    e.cap, len(e.capped), sum(c[2] for c in e.capped), full)
            else:
                text += " (cap %d combinations at a cut: none reached)" % e.cap
        text += ", %d with a violation" % self.violating_states
        return text


def check(exploration: Exploration, checks: Sequence[Any]) -> Findings:
    """Findings of the checks (classes of explorer.invariants) in every
    state of exploration (explorer.states)."""
    made = [c() for c in checks]
    for c in made:
        c.prepare(exploration.run)
    findings = Findings(exploration)
    for state in exploration:
        wrong = False
        for c in made:
            for kind, path in c.check(state):
                cuts = findings.by_key.setdefault((c.name, kind, path), {})
                cuts[state.cut] = cuts.get(state.cut, 0) + 1
                wrong = True
        findings.violating_states += wrong
    return findings
