#!/bin/bash
# The simulated router playing the hardware watchdog: an upgrade run that
# ends (here refused for its origin) writes the count, and the router resets
# before the run's sleep is over. The simulated root is kept to read the log.
set -euo pipefail
simrouter=$1 upgrader=$2 flasher=$3 binary_dir=$4

keep=$(mktemp -d /var/tmp/vexo-watchdog-reset.XXXXXX)
trap 'rm -rf "$keep"' EXIT
status=0
output=$("$simrouter" --watchdog --keep "$keep" --bind-ro "$binary_dir" -- \
    "$upgrader" /sim/watchdog-feeder "$flasher") || status=$?
printf '%s\n' "$output"

[ "$status" = 124 ] || { echo "watchdog-reset: exit status $status, not the reset's 124" >&2; exit 1; }
grep -qx "simrouter: watchdog count set to 5000 ms" <<<"$output" ||
    { echo "watchdog-reset: the count written was not 5000" >&2; exit 1; }
grep -q "Upgrade Error: Modem is not running valid origin version" "$keep/var/log/upgrade_log" ||
    { echo "watchdog-reset: the log did not go back before the reset" >&2; exit 1; }
echo "watchdog-reset: the router was reset 5000 ms after the count was written"
