#!/bin/sh
# Runs the package fuzzer inside the simulated router:
#   run-fuzzer.sh FUZZER SEEDS SECONDS [SYMBOLIZER]
# SEEDS is the folder that make-seeds.sh made at build time: the seed inputs
# and keys.pem, the keys the fuzzer checks trailers against. A finding makes
# the exit status non-zero and leaves its input under /tmp/fuzz-* (simrouter
# --keep DIR keeps it), and so does a run in which a signature verdict was
# never reached; the count of each verdict is printed at the end. The
# simulated clock runs fast, so the fuzzer runs on real time.
set -eu
fuzzer=$1 seeds=$2 seconds=$3 symbolizer=${4:-}
# llvm-symbolizer names the functions in a report; bind its folder in.
if [ -n "$symbolizer" ]; then
    export ASAN_OPTIONS="external_symbolizer_path=$symbolizer"
    export UBSAN_OPTIONS="external_symbolizer_path=$symbolizer"
fi

# The corpus grows, so it lives in this router's /tmp.
corpus=/tmp/fuzz-corpus
mkdir -p "$corpus"
cp "$seeds"/seeds/* "$corpus"
status=0
env -u LD_PRELOAD PACKAGE_FUZZER_KEYS="$seeds/keys.pem" "$fuzzer" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=1024 -max_len=16384 \
    -artifact_prefix=/tmp/fuzz- -print_final_stats=1 "$corpus" 2>/tmp/fuzz.log || status=$?
cat /tmp/fuzz.log >&2
verdicts=""
while IFS= read -r line; do
    case $line in
        "package-fuzzer verdicts: "*) verdicts=$line ;;
    esac
done < /tmp/fuzz.log
case $verdicts in
    *" 0,"* | *" 0") echo "run-fuzzer.sh: a signature verdict was never reached: $verdicts" >&2
                     [ "$status" -ne 0 ] || status=1 ;;
    "") echo "run-fuzzer.sh: the fuzzer printed no verdicts" >&2
        [ "$status" -ne 0 ] || status=1 ;;
esac
exit "$status"
