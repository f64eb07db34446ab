"""The report of a simulated upgrade: one model, printed as text or JSON.

The JSON document (schema version 1, docs/simulated-upgrade.md) is
{"schemaVersion": 1, "exitStatus": N, "rehearsals": [REHEARSAL, ...]}; the
text prints each rehearsal's sections, and with several a table.
"""

import json

from workstation import tree
from workstation.rehearsal import counter, watchdog

SCHEMA_VERSION = 1
SHOWN_PER_FOLDER = 12
LED_CYCLE_WRITES = 16


def document(rehearsals):
    worst = max((r["outcome"]["exitStatus"] for r in rehearsals), default=0)
    return {"schemaVersion": SCHEMA_VERSION, "exitStatus": worst, "rehearsals": rehearsals}


def write_json(path, rehearsals):
    with open(path, "w", encoding="utf-8") as f:
        json.dump(document(rehearsals), f, indent=2)
        f.write("\n")


def _describe(entry):
    if entry["kind"] == "link":
        return f"link to {entry['target']}"
    owner = f"owner {entry['owner']}:{entry['group']}"
    if entry["kind"] == "directory":
        return f"directory, mode {entry['mode']}, {owner}"
    if entry["kind"] == "file":
        digest = entry["digest"].split(":", 1)[1][:12]
        return f"file of {entry['size']} bytes, mode {entry['mode']}, {owner}, sha256 {digest}"
    return f"{entry['kind']}, mode {entry['mode']}, {owner}"


def _section(out, title):
    out.append("")
    out.append(f"== {title} ==")


def _lines(out, lines, empty):
    out.extend(lines if lines else [empty])


def _count(n, what):
    return f"{n} {what}{'' if n == 1 else 's'}"


def _stored_counter(stored):
    if stored["state"] == "sound":
        return f"{stored['value']} ({counter.PATH})"
    return f"0, as {counter.PATH} is {stored['state']}"


def _power_cuts(out, cuts):
    _section(out, "Power cuts during the installer")
    if not cuts["explored"]:
        out.append(cuts["error"])
        return
    if not cuts["installer"]:
        out.append("(the installer did not run: nothing to explore)")
        return
    out.append(f"the installer: {cuts['installer']}")
    files = ", ".join(cuts["files"]) or "none"
    out.append(f"the files it wrote that last beyond it: {files}")
    if not cuts["replayMatchesKeptRoot"]:
        out.append("the replay of the run does not end with the root the run left, so these "
                   "windows are not to be trusted:")
        out.extend(f"  {d}" for d in cuts["differences"])
    windows = cuts["windows"]
    if windows:
        out.append(f"a power cut leaves one of them empty, torn or missing in "
                   f"{_count(len(windows), 'window')}, each from one event to another (the command "
                   "that made it in parentheses):")
    else:
        out.append("no power cut leaves one of them empty, torn or missing")
    for w in windows:
        opened = w["from"]["event"] if w["from"] else "the start of the run"
        closed = w["until"]["event"] if w["until"] else "the end of the run"
        out.append(f"  {w['path']} {w['kind']}, model {w['model']}, "
                   f"{_count(w['cutPoints'], 'cut point')}: from {opened} until {closed}")
    for m in cuts["models"]:
        capped = f", {_count(len(m['capped']), 'cut')} capped" if m["capped"] else ""
        out.append(f"model {m['model']} ({m['means']}): {_count(m['states'], 'crash state')} at "
                   f"{_count(m['cutPoints'], 'cut point')}{capped}, "
                   f"{m['violatingStates']} with a window")


def text(r):
    out: list[str] = []
    if r.get("setupError"):
        _section(out, "Set-up")
        out.extend(r["console"])
        out.append(r["outcome"]["text"])
        return "\n".join(out) + "\n"
    sig = r["signature"]
    _section(out, "Package signature")
    checked = ", ".join(sig["checkedWith"]) or "no key"
    signer = f", signed by key {sig['keyId']}" if sig["keyId"] else ""
    out.append(f"the package: {sig['state']}{signer} (checked with {checked})")
    if sig.get("format") is not None:
        out.append(f"its security counter: {sig['securityCounter']} (trailer format {sig['format']})")
    router = sig["router"]
    if router["keys"]:
        out.append(f"the router was built with the keys {', '.join(router['keys'])}: "
                   "it installs only what one of them signed")
    else:
        out.append("the router was built without keys: it checks no signature "
                   "(--key PUBLIC builds one with those keys)")
    stored = router["storedCounter"]
    out.append(f"the router's security counter: {_stored_counter(stored['before'])}"
               + ("" if router["keys"] else " (a router without keys never checks it)"))
    if stored["after"] != stored["before"]:
        out.append(f"  after the run: {_stored_counter(stored['after'])}")
    out.append(f"the router's verdict: {router['verdict']}"
               + (f" ({router['reason']})" if router["reason"] else ""))

    _section(out, "Upgrade log: /var/log/upgrade_log")
    _lines(out, r["upgradeLog"], "(none)")
    if r["workingLog"]:
        out.append("(still in /tmp/upgrade_log:)")
        out.extend(r["workingLog"])
    _section(out, "Commands run, in order")
    out.extend(f"{n:3d}  {c}" for n, c in enumerate(r["commands"], 1))
    _section(out, "Syslog")
    _lines(out, r["syslog"], "(nothing)")
    _section(out, "Console of the router (upgrader's output, simulated router's notes)")
    out.extend(r["console"])

    _section(out, "Installer")
    inst = r["installer"]
    if inst["record"]:
        out.extend(f"sample installer: {line}" for line in inst["record"])
    elif inst["started"]:
        out.append(f"started as {' '.join(inst['startedAs'])}")
        out.append("(the package's own installer; it keeps no record here)")
    elif inst["started"] is False and inst["reached"]:
        out.append("the installer did not start (see the programs that could not start)")
    elif inst["reached"]:
        out.append("(the run went on to the installer; starts are recorded for ARM programs only)")
    else:
        out.append("(the installer did not run)")

    if r["powerCuts"]:
        _power_cuts(out, r["powerCuts"])

    if r["startFailures"]:
        _section(out, "Programs of the router that could not start")
        out.extend(f"  {f['program']}: {f['reason']}" for f in r["startFailures"])

    _section(out, "LEDs")
    leds = r["leds"]
    if leds["writes"]:
        out.append(f"led-flasher made {leds['writes']} writes to the LED class:")
        out.append(f"  status green, signal LEDs red: {leds['statusGreen']} times")
        out.append(f"  status red, signal LEDs green: {leds['statusRed']} times "
                   "(alternating every half second)")
        if leds["failed"]:
            out.append(f"  {leds['failed']} writes failed")
        out.append("  first cycle:")
        out.extend("    " + w.replace("/sys/class/leds/", "", 1) for w in leds["firstCycle"])
    else:
        out.append("(led-flasher wrote nothing: it was not started)")

    _section(out, "Watchdog")
    dog = r["watchdog"]
    count = dog["countMs"] if dog["countMs"] is not None else "(unreadable)"
    out.append(f"count in the SoC's register at {watchdog.COUNT_AT:#x} now: {count} ms "
               f"(the firmware ran with {dog['firmwareCountMs']})")
    out.extend(f"  {line}" for line in dog["notes"])
    if dog["feeder"]:
        out.extend(f"  watchdog feeder: {line}" for line in dog["feeder"])
    else:
        out.append("  watchdog feeder: never started")

    if r["supplied"]:
        _section(out, "Supplied by the rehearsal for the router's build (this machine's "
                      "Debian armhf libraries)")
        out.extend(f"  {s['path']} (from {s['from']})" for s in r["supplied"])

    _section(out, "Files changed on the router, by top-level folder, largest first")
    if not r["folders"]:
        out.append("  (nothing changed)")
    for folder in r["folders"]:
        out.append(f"  {folder['folder']}: {folder['added']} added, {folder['removed']} removed, "
                   f"{folder['changed']} changed")
        items = [c for c in r["changes"] if tree.top_folder(c["path"]) == folder["folder"]]
        for change in items[:SHOWN_PER_FOLDER]:
            now = change["after"] or change["before"]
            line = f"    {change['kind']:<8} {change['path']} ({_describe(now)}"
            if change["kind"] == "changed":
                line += f", was {_describe(change['before'])}"
            out.append(line + ")")
        if len(items) > SHOWN_PER_FOLDER:
            out.append(f"    ... and {len(items) - SHOWN_PER_FOLDER} more")

    _section(out, "Free space on /")
    free = r["freeSpace"]
    out.append(f"  before the run:     {free['before']} bytes")
    out.append("  after the cleanup:  " + (f"{free['afterCleanup']} bytes" if free["afterCleanup"]
                                           is not None else "(the cleanup did not run)"))
    out.append("  at the end:         " + (f"{free['end']} bytes" if free["end"] is not None else "?"))

    _section(out, "Outcome")
    out.append(f"{r['outcome']['text']}; {r['run']['ending']}.")
    if r["kept"]:
        out.append(f"The simulated root is kept in {r['kept']} (the simulator's records under "
                   f"{r['kept']}/sim).")
    return "\n".join(out) + "\n"


def table(rehearsals):
    """One line per image: image, origin, outcome, exit status, duration."""
    rows = [("image", "origin", "outcome", "exit", "seconds")]
    for r in rehearsals:
        rows.append((r["image"] or "(sample router)", r["origin"]["text"], r["outcome"]["kind"],
                     str(r["outcome"]["exitStatus"]), f"{r['durationSeconds']:.0f}"))
    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]))]
    lines = ["  ".join(cell.ljust(w) for cell, w in zip(row, widths)).rstrip() for row in rows]
    worst = max(r["outcome"]["exitStatus"] for r in rehearsals)
    return "\n".join(lines) + f"\nexit status: {worst} (the worst of them)\n"
