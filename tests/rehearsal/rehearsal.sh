#!/bin/bash
# rehearsal.sh CASE SOURCE_DIR DEBS_DIR: one rehearsal of a release on a field
# router's root (demo/simulated-upgrade --root), run from the host as a
# release engineer runs it, with the armhf release build, the simulated
# router of the armhf build and a field router laid out by
# setup/field-router-image from the Debian packages cached in DEBS_DIR.
# CASE "debs" only fills the cache.
set -euo pipefail

case=$1 src=$2 debs=$3
work=$(mktemp -d /var/tmp/vexo-rehearsal-test.XXXXXX)
trap 'rm -rf "$work"' EXIT

fail() {
    echo "FAIL ($case): $*" >&2
    [ ! -f "$work/report" ] || { echo "--- report:" >&2; cat "$work/report" >&2; }
    exit 1
}
field_router() { "$src/setup/field-router-image" --debs "$debs" "$@" > /dev/null; }
rehearse() {
    status=0
    "$src/demo/simulated-upgrade" --no-build --json "$work/report.json" --keep "$work/kept" "$@" \
        > "$work/report" 2>&1 || status=$?
}
expect_status() { [ "$status" = "$1" ] || fail "exit status $status, expected $1"; }
expect() { grep -qF -- "$1" "$work/report" || fail "the report lacks: $1"; }
expect_json() { grep -qF -- "$1" "$work/report.json" || fail "the JSON report lacks: $1"; }
expect_file() { grep -qF -- "$2" "$work/kept$1" 2>/dev/null || fail "$1 in the router lacks: $2"; }
# The report's list of changed paths, sorted.
changed_paths() { sed -n 's/^    \(added\|removed\|changed\)  *\([^ ]*\) .*/\2/p' "$work/report" | LC_ALL=C sort; }
# What a directory holds, to show that the rehearsal left it alone.
contents() { (cd "$1" && find . -printf '%p %y %s %m %l\n' | LC_ALL=C sort && find . -type f -exec sha1sum {} +); }

# The release: an installer that is a shell script for the router's own ARM
# shell, and changes the firmware's files as a release's installer does.
release_package() {
    local pack=$src/build/upgrade-pack/upgrade-pack
    [ -x "$pack" ] || fail "$pack is missing: build this machine's tree first (setup/test does)"
    mkdir -p "$work/release"
    cat > "$work/release/fs-validator" <<'EOF'
#!/bin/sh
# Installs release 2.0.0.1.
set -e
printf '2.0.0.1\n' > /etc/vexo_version
printf 'zadu of the 2.0.0.1 build\n' > /usr/bin/zadu
mkdir -p /usr/lib/vexo
cp "$1" /usr/lib/vexo/filesystem.db
rm -f /etc/ltib-release /web/config/ifaces-dmz.asp
printf 'installer %s ran on %s\n' "$0" "$(uname -m)" > /var/log/release-installer.log
EOF
    head -c 204800 /dev/urandom > "$work/release/filesystem.db"
    for f in uImage rootfs.ubi manifest; do printf '%s of 2.0.0.1\n' "$f" > "$work/release/$f"; done
    "$pack" -q create "$work/ud1798000000" --header version=1 --header "upgradeName=Release 2.0.0.1" \
        --header releaseName=2.0.0.1 --header fileDate=20261220 --header upgradeId=2001 \
        --file uImage="$work/release/uImage" --file rootfs.ubi="$work/release/rootfs.ubi" \
        --file manifest="$work/release/manifest" --file fs-validator="$work/release/fs-validator" \
        --file filesystem.db="$work/release/filesystem.db"
    truncate -s 21M "$work/ud1798000000"
    echo "$work/ud1798000000"
}

# An archive of a 1.9 router with extra members: ENTRY... as "link NAME
# TARGET" or "file NAME", appended in order.
archive_with() {
    field_router "$work/base"
    tar -C "$work/base" -cf "$work/image.tar" --numeric-owner .
    local n=0 kind name target
    while [ $# -gt 0 ]; do
        kind=$1 name=$2 n=$((n + 1))
        mkdir -p "$work/stage$n/$(dirname "$name")"
        case "$kind" in
            link) target=$3; ln -s "$target" "$work/stage$n/$name"; shift 3 ;;
            file) printf 'planted\n' > "$work/stage$n/$name"; shift 2 ;;
        esac
        tar -C "$work/stage$n" -rf "$work/image.tar" --numeric-owner "./$name"
    done
}

case "$case" in
    debs)
        field_router "$work/image"
        ;;

    upgraded-1.9)
        # A directory image of a 1.9 router: upgraded by the release's own
        # installer under the router's ARM shell, the image left alone.
        field_router "$work/image"
        package=$(release_package)
        contents "$work/image" > "$work/image-before"
        rehearse --root "$work/image" --package "$package"
        expect_status 0
        expect "UPGRADED: the installer succeeded"
        expect "changed  /etc/vexo_version (file of 8 bytes"
        expect "changed  /usr/bin/zadu"
        expect "added    /usr/lib/vexo/filesystem.db (file of 204800 bytes"
        expect "removed  /etc/ltib-release"
        expect "removed  /web/config/ifaces-dmz.asp"
        expect "changed  /var/log/messages (file of 0 bytes"
        expect "  /usr: 2 added, 0 removed, 1 changed"
        expect "after the cleanup:"
        expect_file /var/log/release-installer.log "installer /home/tmp/fs-validator ran on armv7l"
        cmp -s "$work/kept/usr/bin/upgrader" "$src/build-armhf-release/upgrader/upgrader" ||
            fail "the router did not run the armhf release build of the upgrader"
        cmp -s "$work/kept/usr/bin/led-flasher" "$src/build-armhf-release/led-flasher/led-flasher" ||
            fail "the router did not run the armhf release build of led-flasher"
        expect_json '"upgraded": true'
        expect_json '"exit_status": 0'
        expect_json '{"folder": "/tmp", "added": 2, "removed": 1, "changed": 0, "bytes": 22020096}'
        # Within a folder the largest change comes first.
        [ "$(grep -n 'filesystem.db\|/usr/bin/zadu' "$work/report" | head -n 1 | grep -c filesystem.db)" = 1 ] ||
            fail "the largest change of /usr is not listed first"
        contents "$work/image" | cmp -s - "$work/image-before" || fail "the directory image was changed"
        ;;

    upgraded-1.8.8.9)
        # An xz archive of a router on a known 1.8.8.9 build, with a device
        # node, which is skipped.
        field_router --origin 1.8.8.9 "$work/base"
        mknod "$work/base/dev/null" c 1 3
        tar -C "$work/base" -cJf "$work/image.tar.xz" --numeric-owner .
        package=$(release_package)
        rehearse --root "$work/image.tar.xz" --package "$package"
        expect_status 0
        expect "device node ./dev/null skipped"
        expect "UPGRADED: the installer succeeded"
        expect "added    /etc/systemd/system/user@example.com (link to /dev/null)"
        expect "removed  /etc/systemd/system/default.target"
        expect "added    /usr/lib/vexo/filesystem.db"
        expect_file /var/log/release-installer.log "installer /tmp/fs-validator ran on armv7l"
        [ ! -e "$work/kept/dev/null" ] || fail "the device node was made"
        ;;

    too-little-space)
        # The same 1.9 router on a flash with too little room for the upgrade.
        field_router "$work/image"
        package=$(release_package)
        rehearse --root "$work/image" --package "$package" --size 48M
        expect_status 1
        expect "REFUSED: less than 50 MiB free on / even after the cleanup"
        expect "Unable to sufficiently cleanup the OS"
        expect_json '"upgraded": false'
        expect_json '"exit_status": 1'
        ;;

    unknown-origin)
        # A router on no firmware the upgrade may start from: refused before
        # anything but the run's own markers and log is touched.
        field_router --origin unknown "$work/image"
        package=$(release_package)
        rehearse --root "$work/image" --package "$package"
        expect_status 1
        expect "REFUSED: the router does not run a firmware the upgrade may start from"
        printf '%s\n' /etc/upgrade_started /tmp/ramdisk/zadu-wait-during-startup /tmp/zadu-wait-during-startup \
            /var/log/upgrade_log | cmp -s - <(changed_paths) ||
            fail "changes beyond the run's markers and log: $(changed_paths | tr '\n' ' ')"
        compgen -G "$work/kept/tmp/ramdisk/ud*" > /dev/null || fail "the package was removed"
        ;;

    missing-image | not-an-archive | device-node-image | link-outside | absolute-link-through)
        # Bad images: a clear error, exit status 2, and nothing outside the
        # simulated router touched.
        mkdir "$work/host"
        package=$(release_package)
        case "$case" in
            missing-image) image=$work/no-such-image message="no such file or directory" ;;
            not-an-archive)
                printf 'not a root filesystem\n' > "$work/notes.txt"
                image=$work/notes.txt message="not a tar archive" ;;
            device-node-image) image=/dev/null message="neither a directory nor an archive file" ;;
            link-outside)
                archive_with link etc/escape "../../../../../../../../../..$work/host" file etc/escape/planted
                image=$work/image.tar message="link ./etc/escape -> ../../../../../../../../../..$work/host points outside the image" ;;
            absolute-link-through)
                archive_with link etc/escape "$work/host" file etc/escape/planted
                image=$work/image.tar message="could not be unpacked" ;;
        esac
        rehearse --root "$image" --package "$package"
        expect_status 2
        expect "$message"
        [ -z "$(ls -A "$work/host")" ] || fail "the image reached the host: $(ls -A "$work/host")"
        ;;

    *) fail "no such case" ;;
esac
echo "PASS ($case)"
