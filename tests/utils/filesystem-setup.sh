#!/bin/bash
# Lays out on the ext4 /home what a test inside the simulated router cannot
# make without capabilities: entries of another user, whose attributes the
# test may read but not write, some with the compression attribute set.
set -euo pipefail
dir=$SIMROOT/home/other-user
mkdir "$dir" "$dir/compressed-dir"
printf 'compressed\n' > "$dir/compressed"
printf 'plain\n' > "$dir/plain"
chattr +c "$dir/compressed" "$dir/compressed-dir"
chown -R 1000:1000 "$dir"
