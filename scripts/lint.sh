#!/usr/bin/env bash
# make lint: the layout check (clang-format), static analysis of the product,
# the host tools, the simulators and the shared test helpers (clang-tidy with
# .clang-tidy on src/, tools/, sim/ and tests/common/), cppcheck over every C and
# C++ source of ours, and the documentation check (scripts/check_docs.sh:
# every relative link resolves, every function of the call map exists). Any
# finding fails.
#
#   scripts/lint.sh            check
#   scripts/lint.sh --fix      rewrite the files clang-format would change
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t sources < <(git ls-files '*.c' '*.cpp' '*.h')
if [ "${1:-}" = --fix ]; then
    clang-format -i "${sources[@]}"
    exit 0
fi

status=0
echo "lint: clang-format (${#sources[@]} files)"
clang-format --dry-run --Werror "${sources[@]}" || status=1

# compile_commands.json of a configuration with the simulators and tests
build=build-lint
cmake -S . -B "$build" -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DUPDATER_TESTS=ON >/dev/null
echo "lint: clang-tidy (src/, tools/, sim/, tests/common/)"
run-clang-tidy -quiet -p "$build" -j "${JOBS:-$(nproc)}" "$PWD/(src|tools|sim|tests/common)/.*\.cpp$" >"$build/clang-tidy.log" 2>&1 ||
    { grep -E 'warning:|error:' "$build/clang-tidy.log" || cat "$build/clang-tidy.log"; status=1; }

echo "lint: cppcheck"
cppcheck --quiet --std=c++17 --enable=warning,performance,portability --error-exitcode=1 --inline-suppr \
    -D_GNU_SOURCE -DUPDATER_SIGNATURES -Iinclude src tools compat sim bench || status=1

echo "lint: documentation"
scripts/check_docs.sh || status=1

[ $status -eq 0 ] && echo "lint: clean"
exit $status
