# shellcheck shell=bash
# Helpers of the rehearsal (demo/simulated-upgrade --root IMAGE), sourced by
# it: reading a router's root image without unpacking it on this machine,
# finding paths in a root laid out from one, and the report of what a run
# changed.

# The image as one tar stream (a directory is read, never changed).
image_stream() {
    if [ -d "$1" ]; then
        tar -C "$1" -cf - --numeric-owner .
    else
        case "$(head -c 6 "$1" | od -An -tx1 | tr -d ' \n')" in
            1f8b*) gzip -dc < "$1" ;;
            fd377a585a00) xz -dc < "$1" ;;
            *) cat < "$1" ;;
        esac
    fi
}

# path_in_root LINKS-OF ROOT PATH: PATH as the router resolves it in ROOT,
# printed relative to ROOT: each link followed as seen from inside, absolute
# targets from ROOT and ".." never above it. LINKS-OF NAME prints the target
# of the link ROOT/NAME and fails for anything else. Fails on a link loop.
path_in_root() {
    local links_of=$1 root=$2 rest=${3#/} at="" part target hops=0
    while [ -n "$rest" ]; do
        part=${rest%%/*}
        if [ "$part" = "$rest" ]; then rest=""; else rest=${rest#*/}; fi
        case "$part" in
            ""|.) continue ;;
            ..) at=${at%/*}; continue ;;
        esac
        if target=$("$links_of" "$root" "${at#/}/$part"); then
            hops=$((hops + 1))
            [ "$hops" -le 40 ] || return 1
            case "$target" in /*) at="" ;; esac
            rest=${target#/}${rest:+/$rest}
        else
            at=$at/$part
        fi
    done
    printf '%s\n' "${at:-/}"
}
directory_link() { [ -L "$1/${2#/}" ] && readlink "$1/${2#/}"; }

# The archive's links, "name<TAB>target" with names as stored, for
# archive_link; and the stored name of a member.
archive_links=""
archive_link() {
    local name=${2#/}
    awk -F'\t' -v n="$name" '{ m = $1; sub(/^\.?\//, "", m) } m == n && $2 != "" { print $2; found = 1; exit }
        END { exit !found }' <<<"$archive_links"
}
archive_member() {
    local name=${1#/}
    awk -F'\t' -v n="$name" '{ m = $1; sub(/^\.?\//, "", m) } m == n { print $1; exit }' <<<"$archive_links"
}

# image_machine IMAGE: the ELF machine of the image's /bin/sh: arm, host or
# unknown; not-tar for a file that is no tar archive.
image_machine() {
    local image=$1 sh header
    if [ -d "$image" ]; then
        sh=$(path_in_root directory_link "$image" /bin/sh) || { echo unknown; return; }
        header=$(od -An -tx1 -j 18 -N 2 "$image$sh" 2>/dev/null | tr -d ' \n')
    else
        if ! image_stream "$image" 2>/dev/null | tar -t -f - > /dev/null 2>&1; then
            echo not-tar
            return
        fi
        archive_links=$(image_stream "$image" | tar -tv --numeric-owner --quoting-style=literal -f - 2>/dev/null |
            sed -n 's/^\([-lh]\)[^ ]* \+[^ ]\+ \+[^ ]\+ \+[^ ]\+ \+[^ ]\+ //p' |
            awk '{ split($0, p, " -> "); if (index($0, " -> ")) print p[1] "\t" substr($0, length(p[1]) + 5); else print $0 "\t" }')
        sh=$(path_in_root archive_link "" /bin/sh) || { echo unknown; return; }
        header=$(image_stream "$image" | tar -xO -f - --no-wildcards -- "$(archive_member "$sh")" 2>/dev/null |
            od -An -tx1 -j 18 -N 2 | tr -d ' \n')
    fi
    case "$header" in
        2800) echo arm ;;
        3e00) echo host ;;
        *) echo unknown ;;
    esac
}

# root_snapshot ROOT: one line per file of the router's root, "path<TAB>type<TAB>
# size<TAB>mode<TAB>link target<TAB>sha1", sorted; the simulator's own
# folders left out.
root_snapshot() {
    (cd "$1" && {
        find . \( -path ./sim -o -path ./sys -o -path ./proc -o -path ./dev -o -path ./lib64 \
            -o -path ./usr/lib/x86_64-linux-gnu -o -path ./usr/share/zoneinfo \) -prune -o \
            -printf 'F\t%p\t%y\t%s\t%m\t%l\n'
        find . \( -path ./sim -o -path ./sys -o -path ./proc -o -path ./dev \) -prune -o -type f -print0 |
            xargs -0 -r sha1sum | sed 's/^\([0-9a-f]*\)  /H\t\1\t/'
    } | awk -F'\t' '$1 == "H" { hash[$3] = $2; next }
        { sub(/^\./, "", $2); names[$2] = "./" substr($2, 2); line[$2] = $2 "\t" $3 "\t" $4 "\t" $5 "\t" $6 }
        END { for (p in line) print line[p] "\t" hash[names[p]] }' | LC_ALL=C sort)
}

# change_list BEFORE AFTER: "change<TAB>path<TAB>bytes<TAB>what" for every
# file added, removed or changed, where bytes is the size of the change: the
# file's size when added or removed, the difference of sizes (at least 1)
# when changed.
change_list() {
    awk -F'\t' 'function describe(t, s, m, l, h) {
            if (t == "l") return "link to " l
            if (t == "d") return "directory, mode " m
            if (t == "f") return "file of " s " bytes, mode " m ", sha1 " substr(h, 1, 12)
            return "special file"
        }
        NR == FNR { before[$1] = $0; next }
        {
            p = $1; now = describe($2, $3, $4, $5, $6)
            if (!(p in before)) { printf "added\t%s\t%d\t%s\n", p, ($2 == "f" ? $3 : 0), now; next }
            split(before[p], b, "\t"); was = describe(b[2], b[3], b[4], b[5], b[6]); delete before[p]
            if (was == now) next
            d = $3 - b[3]; if (d < 0) d = -d; if (d == 0) d = 1
            if (b[2] != "f" || $2 != "f") d = ($2 == "f" ? $3 : 0)
            printf "changed\t%s\t%d\t%s, was %s\n", p, d, now, was
        }
        END { for (p in before) { split(before[p], b, "\t")
            printf "removed\t%s\t%d\t%s\n", p, (b[2] == "f" ? b[3] : 0), describe(b[2], b[3], b[4], b[5], b[6]) } }' \
        "$1" "$2"
}

# change_report CHANGES: the changes grouped under their top-level folder,
# the folder with the largest change first, each folder's largest first
# (at most 12 shown per folder).
change_report() {
    if [ ! -s "$1" ]; then
        echo "  (nothing changed)"
        return
    fi
    awk -F'\t' '{ top = $2; sub(/^\/[^\/]*/, "&\t", top); split(top, t, "\t"); print t[1] "\t" $0 }' "$1" |
        LC_ALL=C sort -t$'\t' -k1,1 -k4,4nr -k3,3 |
        awk -F'\t' '
            { f = $1; if (!(f in seen)) { seen[f] = 1; order[++count] = f; largest[f] = $4 }
              n[f, $2]++; total[f]++
              if (total[f] <= 12) lines[f] = lines[f] sprintf("    %-8s %s (%s)\n", $2, $3, $5)
              else more[f]++ }
            END {
                for (i = 1; i <= count; i++) for (j = i + 1; j <= count; j++)
                    if (largest[order[j]] > largest[order[i]]) { x = order[i]; order[i] = order[j]; order[j] = x }
                for (i = 1; i <= count; i++) {
                    f = order[i]
                    printf "  %s: %d added, %d removed, %d changed\n", f, n[f, "added"], n[f, "removed"], n[f, "changed"]
                    printf "%s", lines[f]
                    if (more[f]) printf "    ... and %d more\n", more[f]
                }
            }'
}

# json_string TEXT: TEXT as a JSON string.
json_string() {
    printf '"%s"' "$(printf '%s' "$1" | tr -d '\000-\010\013-\037' | sed 's/\\/\\\\/g; s/"/\\"/g; s/\t/\\t/g; s/\r/\\r/g')"
}

# json_lines FILE: the lines of FILE as a JSON array of strings.
json_lines() {
    local first=1 line
    printf '['
    if [ -f "$1" ]; then
        while IFS= read -r line || [ -n "$line" ]; do
            [ "$first" = 1 ] || printf ', '
            first=0
            json_string "$line"
        done < "$1"
    fi
    printf ']'
}

# json_changes CHANGES: the changes as a JSON array of objects.
json_changes() {
    local first=1 change path bytes what
    printf '['
    while IFS=$'\t' read -r change path bytes what; do
        [ "$first" = 1 ] || printf ',\n    '
        first=0
        printf '{"change": "%s", "path": %s, "bytes": %s, "what": %s}' \
            "$change" "$(json_string "$path")" "$bytes" "$(json_string "$what")"
    done < <(LC_ALL=C sort -t$'\t' -k3,3nr -k2,2 "$1")
    printf ']'
}

# json_folders CHANGES: per top-level folder the counts and bytes of its
# changes, as a JSON array, the folder with the most bytes changed first.
json_folders() {
    awk -F'\t' '{ top = $2; sub(/^\/[^\/]*/, "&\t", top); split(top, t, "\t")
            n[t[1], $1]++; bytes[t[1]] += $3; seen[t[1]] = 1 }
        END { for (f in seen) printf "%d\t%s\t%d\t%d\t%d\n", bytes[f], f, n[f, "added"], n[f, "removed"], n[f, "changed"] }' "$1" |
        LC_ALL=C sort -t$'\t' -k1,1nr -k2,2 |
        {
            separator=""
            printf '['
            while IFS=$'\t' read -r bytes folder added removed changed; do
                printf '%s{"folder": %s, "added": %d, "removed": %d, "changed": %d, "bytes": %d}' \
                    "$separator" "$(json_string "$folder")" "$added" "$removed" "$changed" "$bytes"
                separator=$',\n    '
            done
            printf ']'
        }
}
