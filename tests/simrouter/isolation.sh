#!/bin/bash
# The simulated router seen from this machine, with paths of this run's own.
#
# A run of the Isolation cases changes, kills and signals inside; afterwards
# the same absolute paths here, a process of the same name as the one killed,
# a process in the launcher's own group and session, and the kernel setting
# written inside are as they were. Then runs killed mid-way by SIGINT, SIGTERM
# and SIGKILL leave no process, mount, loop device or folder of theirs (after
# a SIGKILL the next run removes the empty mount point), and the host's
# mounts, loop devices and /usr/local/bin are as they were.
set -euo pipefail
simrouter=$1 test_program=$2 source_dir=$3 binary_dir=$4

fail() { echo "isolation: $*" >&2; exit 1; }

# Waits, up to $1 real seconds, until the command succeeds: long enough for a
# run under emulation on a loaded machine, ended as soon as it shows.
wait_until() {
    local end=$((SECONDS + $1))
    shift
    until "$@"; do
        [ "$SECONDS" -lt "$end" ] || return 1
        sleep 0.1
    done
}

folder=$(mktemp -d /tmp/vexo-isolation.XXXXXX)
tree=$(mktemp -d /var/tmp/vexo-isolation.XXXXXX)
host_pids=()
trap 'kill "${host_pids[@]}" 2>/dev/null || true; rm -rf "$folder" "$tree"' EXIT
echo host > "$folder/file"
for p in probe witness; do cp "$(command -v sleep)" "$folder/$p"; done
"$folder/probe" infinity &
host_pids+=($!)

swappiness=$(cat /proc/sys/vm/swappiness)
printf '%s\n%s\n%s\n' "$folder" "$tree" $((swappiness == 0 ? 1 : swappiness - 1)) > "$folder/witnesses"
printf 'cp %q "$SIMROOT/sim/isolation"\n' "$folder/witnesses" > "$folder/setup"
sim=("$simrouter" --setup "$folder/setup" --bind-ro "$source_dir" --bind-ro "$binary_dir")

host_state() {
    cat /proc/self/mountinfo
    find /usr/local/bin -printf '%p %y %s %m %T@\n' | sort
    # Those of simulated routers come and go; their files are out of sight.
    losetup -n -l -O NAME,BACK-FILE | while read -r device file; do
        case "$file" in /tmp/simrouter.*) ;; *) [ ! -e "$file" ] || echo "$device $file" ;; esac
    done
}
# The run's loop device, found by the name it was set up with while the run
# lasts; once its mounts are detached the device's file shows by another
# name, so after the run the device is known by its filesystem's UUID.
find_run_loop() {
    loop=$(losetup -a | grep -F "($work/home.img)" | cut -d: -f1)
    [ -n "$loop" ] && uuid=$(blkid -p -o value -s UUID "$loop")
}
run_loop() {
    [ -e "/sys/block/${loop#/dev/}/loop/backing_file" ] &&
        [ "$(blkid -p -o value -s UUID "$loop" 2>/dev/null)" = "$uuid" ]
}
host_unchanged() {
    [ "$(cat "$folder/file")" = host ] || fail "host file changed"
    [ -d /usr/local ] || fail "host /usr/local removed"
    [ -d "$tree" ] || fail "host tree removed"
    kill -0 "${host_pids[0]}" || fail "host process of the killed daemon's name killed"
}

# The witness shares the launcher's process group and session.
status=0
setsid bash -c '"$1" infinity & echo $! > "$2"; exec "${@:3}"' isolation \
    "$folder/witness" "$folder/witness.pid" \
    "${sim[@]}" -- "$test_program" '--gtest_filter=Isolation*' || status=$?
host_pids+=("$(cat "$folder/witness.pid")")
[ "$status" = 0 ] || fail "the Isolation cases failed inside (status $status)"
host_unchanged
kill -0 "${host_pids[1]}" || fail "a signal sent inside reached the launcher's group"
if [ "$(cat /proc/sys/vm/swappiness)" != "$swappiness" ]; then
    echo "$swappiness" > /proc/sys/vm/swappiness
    fail "a kernel setting written inside changed here"
fi
echo "isolation: changes, kills, signals and kernel settings stayed inside"

# The processes below the launcher.
descendants() {
    ps -e -o pid=,ppid= | awk -v root="$1" '{ parent[$1] = $2 }
        END { for (p in parent) { q = p; while ((q in parent) && q != root) q = parent[q]; if (q == root && p != root) print p } }'
}
run_gone() {
    local p
    for p in $run_pids; do ! kill -0 "$p" 2>/dev/null || return 1; done
    ! run_loop || return 1
    ! grep -qsF "$work/" /proc/[0-9]*/mountinfo
}

for sig in INT TERM KILL; do
    before=$(host_state)
    # Its case done, the run waits in a process named after this run's
    # folder until it is killed. A background job of a script ignores SIGINT
    # unless told otherwise.
    env --default-signal=INT "${sim[@]}" --ext4-home 16M -- /bin/sh -c \
        '"$1" --gtest_filter=Isolation.ChangesAndKillsStayInside && cp /sim/real/sleep "$2" && exec "$2" infinity' \
        midway "$test_program" "$folder/midway" &
    launcher=$!
    wait_until 300 pgrep -f "^$folder/midway " >/dev/null ||
        fail "the run to be killed by SIG$sig did not get mid-way"
    work=$(echo /tmp/simrouter."$launcher".*)
    [ -d "$work" ] || fail "no mount point of the run at /tmp/simrouter.$launcher.*"
    find_run_loop || fail "the run has no loop device"
    run_pids=$(descendants "$launcher")
    kill -"$sig" "$launcher"
    status=0
    wait "$launcher" || status=$?
    [ "$status" = $((128 + $(kill -l "$sig"))) ] || fail "SIG$sig: the launcher exited with status $status"
    wait_until 60 run_gone || fail "SIG$sig: a process, mount or loop device of the run is left"
    if [ "$sig" = KILL ]; then
        "$simrouter" -- /bin/sh -c : || fail "the run after the SIGKILL failed"
    fi
    [ ! -e "$work" ] || fail "SIG$sig: $work is left"
    host_unchanged
    after=$(host_state)
    [ "$after" = "$before" ] || {
        diff <(echo "$before") <(echo "$after") >&2
        fail "SIG$sig: the host's mounts, loop devices or /usr/local/bin changed"
    }
    echo "isolation: a run killed by SIG$sig mid-way left nothing behind"
done
