#!/bin/bash
# A test program started on this machine, outside any simulated router,
# refuses before a case runs. Its filter selects no case, so that nothing
# would touch this machine even without the guard; the run must still end in
# the guard's refusal.
set -uo pipefail
output=$("$@" '--gtest_filter=-*' 2>&1)
status=$?
printf '%s\n' "$output"
[ "$status" = 1 ] || { echo "guard: exit status $status, not the refusal's 1" >&2; exit 1; }
grep -q "refusing to touch this machine" <<<"$output" || { echo "guard: no refusal" >&2; exit 1; }
echo "guard: the test program refused outside the simulated router"
