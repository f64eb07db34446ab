#!/bin/sh
# Makes the package fuzzer's seeds with the package tool: packages without a
# signature, signed by a listed key (in trailer format 2 with and without a
# security counter, and in format 1), by another listed key, by an unlisted
# key, and with a forged signature, each behind the mode byte that the
# fuzzer reads first; and keys.pem, the keys the fuzzer checks trailers
# against. The keys are made here, in OUT in the build tree, and their
# private halves are removed once the seeds are signed.
#
#   make-seeds.sh UPGRADE_PACK OUT
set -eu
tool=$1 out=$2
rm -rf "$out"
mkdir -p "$out/inputs" "$out/seeds"
mkdir -m 700 "$out/keys"
in=$out/inputs keys=$out/keys
for k in first second unlisted; do
    "$tool" keygen "$keys/$k.key" "$keys/$k.pub"
done
cat "$keys/first.pub" "$keys/second.pub" > "$out/keys.pem"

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

# sign PACKAGE KEY [OPTION...]: PACKAGE-KEY, signed with KEY.
sign() {
    package=$1 key=$2
    shift 2
    cp "$in/$package" "$in/$package-$key"
    "$tool" -q sign "$in/$package-$key" --key "$keys/$key.key" "$@"
}
sign router first --security-counter 7
for p in single nothing; do
    sign "$p" first
done
sign router second
sign router unlisted
cp "$in/router" "$in/router-format1"
sign router-format1 first --trailer-format 1
# The last bytes of the signature changed: the listed key's id, a signature
# that does not match.
cp "$in/router-first" "$in/router-forged"
size=$(wc -c < "$in/router-forged")
printf 'FUZZ' | dd of="$in/router-forged" bs=1 seek=$((size - 4)) conv=notrunc 2>/dev/null
rm -f "$keys"/*.key

# The mode byte (see the target): 0 as it is, 007 repaired, 010 with the
# signature data taken, 017 both.
seed() {
    { printf "\\$2"; cat "$in/$1"; } > "$out/seeds/$1-$2"
}
for p in router single nothing; do
    seed "$p" 000
    seed "$p" 007
done
for p in router-first router-second router-unlisted router-forged router-format1-first \
    single-first nothing-first; do
    seed "$p" 010
done
seed router-first 017
: > "$out/stamp"
