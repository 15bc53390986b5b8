#!/usr/bin/env bash
# Builds image_updater as it was at a commit of this repository: from `git
# archive` of that commit (nothing of the working tree), only the
# image_updater target, and keeps the program in a cache outside any build
# folder, keyed by the commit, the compiler and this script. A second call
# with the same inputs finds it cached and costs nothing.
#
#   build-updater-at.sh [--print-dir] COMMIT
#
# Prints the program's path on its last line of standard output; with
# --print-dir only the folder the inputs map to. The end-to-end tests use it
# to feed an updater from before streams a stream file as its image
# (tests/e2e/old_updater_test.cpp).
#
# The commit must be in the repository: a shallow clone that lacks it fails
# here, naming the commit (fetch the history: `git fetch --unshallow`).
#
# Environment:
#   UPDATER_CACHE_DIR   as build-uclibc-sysroot.sh
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)

print_only=0
if [ "${1:-}" = "--print-dir" ]; then print_only=1; shift; fi
if [ $# -ne 1 ]; then
    echo "usage: $0 [--print-dir] COMMIT" >&2
    exit 2
fi
if ! commit=$(git -C "$here" rev-parse --verify --quiet "$1^{commit}"); then
    echo "$0: commit $1 is not in the repository at $here (a shallow clone? git fetch --unshallow)" >&2
    exit 1
fi

cxx=${CXX:-c++}
script_sum=$(sha256sum "$0" | cut -c1-64)
key=$(printf '%s\n' "$commit" "$("$cxx" -dumpmachine) $("$cxx" -dumpfullversion)" "$script_sum" |
      sha256sum | cut -c1-16)

# shellcheck source=cache.sh
. "$(dirname "$0")/cache.sh"
cache_root=$(cache_root)
dir="$cache_root/updater-at-${commit:0:12}-$key"

if [ "$print_only" = 1 ]; then
    echo "$dir"
    exit 0
fi
if cache_ready "$dir"; then
    echo "$dir/image_updater"
    exit 0
fi

start=$(date +%s)
work=$(mktemp -d "$cache_root/.build-updater-at.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/src"
git -C "$here" archive --format=tar "$commit" | tar -x -C "$work/src"
# The program alone: no simulators, tests or zstd; the presets' build type.
if ! cmake -S "$work/src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$cxx" \
        -DUPDATER_TESTS=OFF -DUPDATER_ZSTD=OFF >"$work/configure.log" 2>&1 ||
   ! cmake --build "$work/build" --target image_updater >"$work/build.log" 2>&1; then
    cat "$work/configure.log" "$work/build.log" 2>/dev/null >&2
    echo "$0: image_updater of $commit did not build" >&2
    exit 1
fi
rm -rf "$dir"
mkdir -p "$work/out"
cp "$work/build/image_updater" "$work/out/"
printf 'image_updater of commit %s, built by %s\n' "$commit" "$("$cxx" --version | head -n 1)" >"$work/out/built-from"
touch "$work/out/.complete"
mv "$work/out" "$dir"
echo "image_updater of ${commit:0:12} built in $(( $(date +%s) - start )) s into $dir" >&2
echo "$dir/image_updater"
