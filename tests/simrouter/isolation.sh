#!/bin/bash
# Runs the isolation test inside a simulated router and checks from this
# machine that the same absolute paths and a process of the same name here
# were left untouched.
set -euo pipefail
simrouter=$1 test_program=$2 source_dir=$3 binary_dir=$4

probe_dir=/tmp/vexo-isolation
[ ! -e "$probe_dir" ] || { echo "isolation: $probe_dir exists here already" >&2; exit 1; }
mkdir "$probe_dir"
mkdir -p /var/tmp/vexo-isolation-host
echo "host" > "$probe_dir/file"
cp "$(command -v sleep)" "$probe_dir/probe"
"$probe_dir/probe" 600 &
probe=$!
trap 'kill $probe 2>/dev/null || true; rm -rf "$probe_dir" /var/tmp/vexo-isolation-host' EXIT

"$simrouter" --bind-ro "$source_dir" --bind-ro "$binary_dir" -- \
    "$test_program" --gtest_filter=Isolation.ChangesAndKillsStayInside

[ "$(cat "$probe_dir/file")" = host ] || { echo "isolation: host file changed" >&2; exit 1; }
[ -d /usr/local ] || { echo "isolation: host /usr/local removed" >&2; exit 1; }
[ -d /var/tmp/vexo-isolation-host ] || { echo "isolation: host tree removed" >&2; exit 1; }
kill -0 "$probe" || { echo "isolation: host process killed" >&2; exit 1; }
echo "isolation: the host's paths and processes are untouched"
