#!/bin/bash
# Lays out what a test inside the simulated router cannot make without
# capabilities: in /tmp, /tmp/ramdisk and /home, a file of another user, a
# directory of theirs that root there cannot empty and one that anyone may
# write, each with a file of theirs inside. A test renames them to the name
# it plants on the same filesystem: a directory can only be renamed within
# its own directory, as moving it elsewhere would need write access to it.
set -euo pipefail
for dir in "$SIMROOT/tmp" "$SIMROOT/tmp/ramdisk" "$SIMROOT/home"; do
    [ -d "$dir" ] || continue
    printf 'planted by another user\n' > "$dir/other-users-file"
    chmod 0666 "$dir/other-users-file"
    for kind in dir:0755 open-dir:0777; do
        mkdir -m "${kind#*:}" "$dir/other-users-${kind%:*}"
        printf 'planted by another user\n' > "$dir/other-users-${kind%:*}/inside"
    done
    chown -R 1000:1000 "$dir"/other-users-*
done
