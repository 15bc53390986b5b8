#!/usr/bin/env bash
# Runs the fuzz targets of the fuzz build.
#
#   tests/fuzz/run.sh TARGET SECONDS [libFuzzer options...]
#   tests/fuzz/run.sh all SECONDS [libFuzzer options...]
#
# TARGET is fuzz_image, fuzz_file_set, fuzz_report_frame or fuzz_stream; "all"
# runs the four side by side, each with its log in FUZZ_LOG_DIR, and prints their
# final statistics. SECONDS 0 means no time limit (give -runs=N then).
#
# Environment:
#   FUZZ_BUILD_DIR   the fuzz build (default: build-fuzz next to this tree)
#   FUZZ_CORPUS_DIR  where the target's corpus grows and is kept between runs
#                    (default: FUZZ_BUILD_DIR/fuzz-corpus/TARGET); the seed
#                    corpus is read from the build and never written
#   FUZZ_LOG_DIR     logs of "all" (default: FUZZ_BUILD_DIR/fuzz-logs)
# Findings are written to FUZZ_BUILD_DIR/fuzz-artifacts/ (crash-*, leak-*,
# timeout-*, oom-*); the exit status is libFuzzer's (0: no finding).
# Reproduce one with: FUZZ_BUILD_DIR/tests/fuzz/TARGET ARTIFACT
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
source_dir="$(cd "$here/../.." && pwd)"
build_dir="${FUZZ_BUILD_DIR:-$source_dir/build-fuzz}"
targets=(fuzz_image fuzz_file_set fuzz_report_frame fuzz_stream)

usage() {
    echo "usage: $0 {${targets[*]// /|}|all} SECONDS [libFuzzer options...]" >&2
    exit 2
}
[ $# -ge 2 ] || usage
target="$1"
seconds="$2"
shift 2
[[ "$seconds" =~ ^[0-9]+$ ]] || usage

if [ "$target" = all ]; then
    log_dir="${FUZZ_LOG_DIR:-$build_dir/fuzz-logs}"
    mkdir -p "$log_dir"
    pids=()
    for t in "${targets[@]}"; do
        "$0" "$t" "$seconds" "$@" >"$log_dir/$t.log" 2>&1 &
        pids+=($!)
    done
    status=0
    for i in "${!targets[@]}"; do
        t="${targets[$i]}"
        if wait "${pids[$i]}"; then result="no finding"; else result="FINDING (exit $?)"; status=1; fi
        runs="$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log_dir/$t.log" | grep -o '[0-9]*$' || true)"
        cov="$(grep -E '^#[0-9]+' "$log_dir/$t.log" | tail -n 1 | grep -o 'cov: [0-9]* ft: [0-9]*' || true)"
        printf '%-18s %s  runs: %s  %s  log: %s\n' "$t" "$result" "${runs:-?}" "${cov:-}" "$log_dir/$t.log"
    done
    exit $status
fi

case " ${targets[*]} " in *" $target "*) ;; *) usage ;; esac
binary="$build_dir/tests/fuzz/$target"
[ -x "$binary" ] || { echo "$0: $binary is not built (cmake --preset fuzz && cmake --build --preset fuzz)" >&2; exit 1; }

# The image targets run without libFuzzer's RSS watcher thread: with a second
# thread every unmap of the image interrupts other CPUs, which halves the
# speed. A single allocation is still capped.
image_options=(-rss_limit_mb=0 -malloc_limit_mb=2048 "-dict=$here/image.dict")
case "$target" in
fuzz_image) seeds=image; options=(-max_len=16384 "${image_options[@]}") ;;
fuzz_file_set) seeds=file_set; options=(-max_len=8192 "${image_options[@]}") ;;
fuzz_report_frame) seeds=report_frame; options=(-max_len=7 "-dict=$here/report_frame.dict") ;;
fuzz_stream) seeds=stream; options=(-max_len=32768 "-dict=$here/stream.dict") ;;
esac
corpus="${FUZZ_CORPUS_DIR:-$build_dir/fuzz-corpus/$target}"
artifacts="$build_dir/fuzz-artifacts"
mkdir -p "$corpus" "$artifacts"

# The engine prints a few lines per block: standard output and standard error
# are closed, the sanitizers and libFuzzer keep reporting.
exec "$binary" "${options[@]}" -max_total_time="$seconds" -timeout=10 -close_fd_mask=3 \
    -print_final_stats=1 -artifact_prefix="$artifacts/" "$@" "$corpus" "$build_dir/tests/fuzz/seeds/$seeds"
