#!/bin/bash
# The Debian packages of the release engineer's tools, as a release pipeline
# meets them: built by CPack from this build, checked by lintian (a tag that
# is neither overridden with its reason nor merely informational fails),
# installed with dpkg into a throwaway root whose package database is this
# machine's (so that every dependency must be installed here, as on the
# workstation), and then used from the installed files alone: a create,
# keygen, sign, verify and extract round trip, the manual pages rendered
# without a warning and the completions loaded the way bash-completion finds
# them, and the rehearsal run on the sample router and on a field router's
# root, in the simulated router and in the virtual router. Nothing is
# installed on this machine itself.
#
#   installed-packages.sh SOURCE NATIVE_BUILD FIELD_ROUTER_DEBS
set -euo pipefail
source_dir=$1 binary_dir=$2 field_router_debs=$3

work=$(mktemp -d /tmp/vexo-debian.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "debian packages: $*" >&2; exit 1; }

cpack --config "$binary_dir/CPackConfig.cmake" -B "$work/debs" > "$work/cpack.log" ||
    { cat "$work/cpack.log" >&2; fail "cpack failed"; }
debs=("$work"/debs/*.deb)
[ -e "${debs[0]}" ] || fail "cpack made no package"

for deb in "${debs[@]}"; do
    dpkg-deb --field "$deb" Package Version Depends
    # lintian warns that it runs as root; its tags go to standard output.
    lintian --fail-on error,warning "$deb" 2> /dev/null || fail "lintian: $(basename "$deb")"
done

root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/log"
cp /var/lib/dpkg/status "$root/var/lib/dpkg/status"
# This machine's database triggers man-db for every manual page; its
# programs are not in the throwaway root.
dpkg --root="$root" --log="$work/dpkg.log" --force-not-root --no-triggers -i "${debs[@]}" \
    > "$work/dpkg.out" 2>&1 || { cat "$work/dpkg.out" >&2; fail "dpkg could not install them"; }

tool=$root/usr/bin/upgrade-pack
[ -x "$tool" ] || fail "no $tool"
cd "$work"
head -c 3000 /dev/urandom > kernel
printf '#!/bin/sh\nexit 0\n' > installer
printf 'database\n' > database
"$tool" keygen release.key release.pub
"$tool" -q create ud1 --header version=3 --file kernel=kernel --file rootfs=kernel \
    --file boot=kernel --file fs-validator=installer --file filesystem.db=database
said=$("$tool" sign ud1 --key release.key --security-counter 3 2> /dev/null)
case $said in
    "ud1: signed by key "*", security counter 3 (trailer format 2)") ;;
    *) fail "sign said: $said" ;;
esac
"$tool" -q verify --format-only --key release.pub --min-security-counter 3 ud1 ||
    fail "verify refused the signed package"
"$tool" -q extract ud1 3 extracted
cmp -s installer extracted || fail "extract gave other bytes"

# man as a reader calls it, through the installed manual folder.
for page in "$root"/usr/share/man/man*/*; do
    name=$(basename "$page" .gz)
    warnings=$(MANPATH=$root/usr/share/man MANWIDTH=80 LC_ALL=C.UTF-8 \
        man --warnings -E UTF-8 "${name%.*}" 2>&1 > /dev/null) || fail "man ${name%.*} failed"
    [ -z "$warnings" ] || fail "man ${name%.*}: $warnings"
done

# bash-completion loads a command's completion from the completions folder
# of each XDG data folder, here the root's alone.
touch release.other
completed=$(XDG_DATA_DIRS=$root/usr/share bash --norc -c '
    source /usr/share/bash-completion/bash_completion
    __load_completion upgrade-pack || exit 1
    # As readline calls it: the words, the cursor at the end of the line.
    try() {
        COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); COMPREPLY=()
        COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
        _upgrade_pack 2> /dev/null
        echo "${COMPREPLY[*]}"
    }
    try upgrade-pack s
    try upgrade-pack -q verify --f
    try upgrade-pack sign ud1 --key release.
    try upgrade-pack create out --trailer-format ""') || fail "no completion loaded"
expected=$'sign\n--format-only\nrelease.key release.other release.pub\n1 2'
[ "$completed" = "$expected" ] || fail "upgrade-pack's completion gave: $completed"
mkdir keep
completed=$(XDG_DATA_DIRS=$root/usr/share bash --norc -c '
    source /usr/share/bash-completion/bash_completion
    __load_completion upgrade-rehearsal || exit 1
    try() {
        COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); COMPREPLY=()
        COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
        _upgrade_rehearsal 2> /dev/null
        echo "${COMPREPLY[*]}"
    }
    try upgrade-rehearsal --pow
    try upgrade-rehearsal --v
    try upgrade-rehearsal --origin 1.9
    try upgrade-rehearsal --package ud
    try upgrade-rehearsal --keep ke') || fail "no completion of upgrade-rehearsal loaded"
expected=$'--power-cuts\n--vm\n1.9-version 1.9-digest\nud1\nkeep'
[ "$completed" = "$expected" ] || fail "upgrade-rehearsal's completion gave: $completed"

# The rehearsal from its installed files: the sample router with this
# machine's programs, then a field router's root with the armhf release
# programs, each upgraded with the package the rehearsal makes.
rehearse() {
    "$root/usr/bin/upgrade-rehearsal" --json "$work/report.json" "$@" > "$work/rehearsal.out" 2>&1 ||
        { cat "$work/rehearsal.out" >&2; fail "upgrade-rehearsal $* did not upgrade the router"; }
    python3 - "$work/report.json" "$root/usr/lib/upgrade-rehearsal" "$@" <<'CHECK' ||
import json, sys
report, lib, options = json.load(open(sys.argv[1])), sys.argv[2], sys.argv[3:]
[run] = report["rehearsals"]
assert run["outcome"]["kind"] == "upgraded", run["outcome"]
assert run["arch"] == ("armhf" if options else "host"), run["arch"]
assert run["router"]["kind"] == ("virtual" if "--vm" in options else "simulated"), run["router"]
CHECK
        fail "upgrade-rehearsal $*: the report is not of an upgrade"
}
rehearse
# It never builds: a router with keys, and the virtual router's sample
# router, come from the source tree.
refused() {
    local status=0
    "$root/usr/bin/upgrade-rehearsal" "$1" > "$work/refused.out" 2>&1 || status=$?
    [ "$status" = 2 ] && grep -q "$2" "$work/refused.out" ||
        fail "upgrade-rehearsal $1: status $status, $(cat "$work/refused.out")"
}
refused --keyed-router "built from the project's source tree"
refused --vm "made in the project's source tree"
"$source_dir/setup/field-router-image" --debs "$field_router_debs" "$work/field-router" > /dev/null
rehearse --root "$work/field-router"
# The virtual router from the installed kernel, initramfs, busybox, guest
# scripts and the simulator's ARM programs: a router that really boots and
# upgrades on its flash, and says so.
rehearse --vm --root "$work/field-router"
echo "debian packages: ${#debs[@]} built, lintian clean, installed and used from their files"
