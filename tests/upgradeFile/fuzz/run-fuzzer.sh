#!/bin/sh
# Runs the package fuzzer inside the simulated router:
#   run-fuzzer.sh FUZZER UPGRADE_PACK SECONDS [SYMBOLIZER]
# The seed corpus is made with upgrade-pack; a finding makes the exit status
# non-zero and leaves its input under /tmp/fuzz-* (simrouter --keep DIR keeps
# it). The simulated clock runs fast, so the fuzzer runs on real time.
set -eu
fuzzer=$1 tool=$2 seconds=$3 symbolizer=${4:-}
# llvm-symbolizer names the functions in a report; bind its folder in.
if [ -n "$symbolizer" ]; then
    export ASAN_OPTIONS="external_symbolizer_path=$symbolizer"
    export UBSAN_OPTIONS="external_symbolizer_path=$symbolizer"
fi

in=/tmp/fuzz-inputs corpus=/tmp/fuzz-corpus
mkdir -p "$in" "$corpus"
printf 'kernel image' > "$in/kernel"
printf '%01025d' 7 > "$in/rootfs"
: > "$in/empty"
printf '#!/bin/sh\nexit 0\n' > "$in/fs-validator"
printf '%03000d' 1 > "$in/filesystem.db"
"$tool" -q create "$in/router" --header version=1 --header upgradeName=seed \
    --file kernel="$in/kernel" --file rootfs="$in/rootfs" --file empty="$in/empty" \
    --file fs-validator="$in/fs-validator" --file filesystem.db="$in/filesystem.db"
"$tool" -q create "$in/single" --file only="$in/kernel"
"$tool" -q create "$in/nothing" --file empty="$in/empty"
# The first byte of an input tells the harness what to repair (see the target).
for p in router single nothing; do
    for mode in 000 007; do
        { printf "\\$mode"; cat "$in/$p"; } > "$corpus/$p-$mode"
    done
done

exec env -u LD_PRELOAD "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=1024 \
    -max_len=16384 -artifact_prefix=/tmp/fuzz- -print_final_stats=1 "$corpus"
