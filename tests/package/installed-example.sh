#!/bin/bash
# Builds the example tool of the library's docs page against an install of
# this build in a temporary prefix, then runs it inside a simulated router (it
# reads the router's /sys/class/mtd) against an entry that matches and one that
# does not. The example program itself never runs on this machine. A cross build
# passes its toolchain file, with which the example is built too.
set -euo pipefail
simrouter=$1 page=$2 binary_dir=$3 toolchain=${4:-}

work=$(mktemp -d /tmp/vexo-example.XXXXXX)
trap 'rm -rf "$work"' EXIT

cmake --install "$binary_dir" --component Development --prefix "$work/prefix" > "$work/install.log"

# Only the headers a tool needs are installed, and each compiles by itself
# against the install, cleanly and without the library's own compile
# definitions: none includes one of the library's own headers, nor OpenSSL's.
include=$work/prefix/include/vexo
find "$include" -name '*.h' | while read -r header; do
    printf '#include "%s"\n' "${header#"$include"/}" |
        c++ -std=c++17 -fsyntax-only -Wall -Wextra -Werror -I"$include" -x c++ - ||
        { echo "example: ${header#"$include"/} does not compile on its own" >&2; exit 1; }
done
# The OpenSSL API level is the library's own choice, not its users'.
if grep -rq --include="*.cmake" OPENSSL_API_COMPAT "$work/prefix"; then
    echo "example: the installed package hands OPENSSL_API_COMPAT to its users" >&2
    exit 1
fi

# Each file of the example is the fenced block after its marker line.
mkdir "$work/src"
awk -v dir="$work/src" '
    /^<!-- example file: .* -->$/ { name = $4; next }
    name != "" && /^```/ { if (out) { close(out); out = ""; name = "" } else { out = dir "/" name }; next }
    out { print > out }
' "$page"
for f in CMakeLists.txt mtd-check.cpp; do
    [ -s "$work/src/$f" ] || { echo "example: $f not found in $page" >&2; exit 1; }
done

# Only the install is on the search path, never the build tree.
cmake -S "$work/src" -B "$work/build" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" \
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF ${toolchain:+--toolchain "$toolchain"} > "$work/configure.log"
cmake --build "$work/build" > "$work/build.log"

# A tool that keeps an older C++ standard for itself still builds against the
# headers: the library's target carries the C++17 they need.
mkdir "$work/older"
cat > "$work/older/CMakeLists.txt" <<'END'
cmake_minimum_required(VERSION 3.25)
project(legacy-count LANGUAGES CXX)
set(CMAKE_CXX_STANDARD 14)
find_package(VexoUpgrader 0.1 REQUIRED)
add_executable(legacy-count legacy-count.cpp)
target_link_libraries(legacy-count PRIVATE Vexo::upgrader)
END
cat > "$work/older/legacy-count.cpp" <<'END'
#include <cstdio>

#include "upgrader/utils/Legacy18Files.h"

int main() {
    std::printf("%u\n", static_cast<unsigned>(vexo::upgrader::utils::kLegacy18FileGroups[0].count));
    return 0;
}
END
cmake -S "$work/older" -B "$work/older/build" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" \
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF ${toolchain:+--toolchain "$toolchain"} > "$work/older.log"
cmake --build "$work/older/build" >> "$work/older.log" ||
    { cat "$work/older.log" >&2; echo "example: a C++14 tool does not build against the library" >&2; exit 1; }

"$simrouter" --bind-ro "$work" -- /bin/sh -c '
    set -e
    mkdir /sys/class/mtd/mtd3
    printf "kernel\n" > /sys/class/mtd/mtd3/name
    printf "4194304\n" > /sys/class/mtd/mtd3/size
    printf "nand\n" > /sys/class/mtd/mtd3/type
    "$1/build/mtd-check" mtd3 kernel 4194304 nand
    if "$1/build/mtd-check" mtd3 kernel 8388608 nand; then exit 1; fi
    /sim/real/cat /tmp/upgrade_log
' sh "$work" | tee "$work/run.log"

grep -qx "mtd3: as expected" "$work/run.log"
grep -qx "mtd3: not as expected" "$work/run.log"
grep -q " - failed to validate mtd mtd3size$" "$work/run.log"
echo "example: built against the installed library and ran in the simulated router"
