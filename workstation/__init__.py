"""The workstation side of the router's upgrade system: what runs on an
engineer's machine or in CI, never on the router.

- settings.py: the settings one process hands another (the simulated
  router's run, a rehearsal's set-up), as dataclasses.
- events.py: what a run leaves on record (the set-up's findings, the
  upgrade log's lines, the programs started), as typed events.
- report.py: the report of a simulated upgrade or rehearsal, as dataclasses,
  printed as text, written as JSON, and the JSON Schema of that JSON
  (report.schema.json, checked against the dataclasses by the tests).
- serialised.py: the one serialised form of those dataclasses (JSON) and
  their JSON Schema.
- tree.py: the one walker of a router's root on this machine, its
  snapshots and the changes between two.
- simrouter/: the simulated router's launcher (launcher.py), its inner
  stage (layout.py), the unpacking of a router's image (image.py) and paths
  as the router resolves them (rootpath.py).
- rehearsal/: the simulated upgrade and the rehearsal of a release on field
  routers' roots (run.py, started by demo/simulated-upgrade), its steps in
  the router's set-up (hooks.py), the builds (build.py), the package
  (package.py), the outcome (outcome.py), and the router's stored counter,
  watchdog and ELF files as the rehearsal reads them.
- vm/: the virtual router (simrouter --vm): its kernel and initramfs built
  from Debian's packages (kernel.py) and its runs in qemu-system-arm
  (machine.py); the guest's side is vrouter/, beside this package.
- explorer/: the crash-state explorer: a recorded run replayed into a model
  of the router's storage (calls.py, model.py, tree.py, processes.py), the
  states a power cut can leave (crash.py), the checks held to them
  (invariants.py) and the windows found (findings.py).
"""
