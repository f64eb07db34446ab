#!/bin/bash
# setup/format --check fails, rather than passes on no files, where it cannot
# list the sources: in a copy of the tree outside any git checkout, and where
# there is no git. The copy holds a badly formatted file.
set -euo pipefail
src=$1

work=$(mktemp -d /tmp/vexo-format.XXXXXX)
trap 'rm -rf "$work"' EXIT
tree=$work/tree
mkdir -p "$tree/setup" "$work/no-git"
cp "$src/setup/format" "$tree/setup/"
cp "$src/.clang-format" "$tree/"
printf 'int  main( ){return 0;}\n' > "$tree/bad.cpp"
# Every tool the script uses, but git.
for tool in clang-format dirname mktemp rm xargs; do
    ln -s "$(command -v "$tool")" "$work/no-git/$tool"
done

check() {
    local name=$1 status=0
    shift
    env GIT_CEILING_DIRECTORIES="$work" "$@" /bin/sh "$tree/setup/format" --check \
        > "$work/$name.out" 2>&1 || status=$?
    if [ "$status" = 0 ] || ! grep -q "cannot list the C++ sources" "$work/$name.out"; then
        echo "format-check: $name: exit status $status, said:" >&2
        cat "$work/$name.out" >&2
        exit 1
    fi
}
check outside-a-checkout
check without-git PATH="$work/no-git"
echo "format-check: fails outside a checkout and without git"
