#!/usr/bin/env bash
# `make bench`: builds what the benchmark needs in the host build folder and
# runs it: flash_bench, then stream_bench (bench/flash_bench.cpp and
# bench/stream_bench.cpp say what they measure).
#
#   bench/run.sh [BUILD_DIR]      (default build, the `dev` preset's folder)
#
# Environment:
#   ROUNDS  rounds of the interleaved runs (default 5)
#   NAND    1: the simulated partitions are NAND with 2 KiB pages (flash_bench
#           --nand, stream_bench --nand)
#   ARM     1: also the writer ratio on the emulated ARM board
#           (bench/arm.sh): builds image_updater_uclibc, flash_loop_uclibc
#           and fifo_stamp_uclibc in build-arm (the `arm` preset; for another
#           BUILD_DIR, in BUILD_DIR-arm) and image_pack in BUILD_DIR; needs
#           the packages of scripts/targets.sh deps (the cross compiler,
#           qemu-system-arm, cpio)
#   ARM_ROUNDS  boots of the board, one round each (default ROUNDS)
#   JOBS    parallel build jobs (default nproc)
#
# Packages: those of the host build (scripts/install-deps.sh), mtd-utils for
# flashcp and the ARM C and C++ libraries of Debian's cross toolchain (the
# content of stream_bench's update), installed here only, not for `make test`.
#
# Stripped sizes of image_updater_uclibc: with signed images from
# build-uclibc when `make test` (scripts/targets.sh) built it there; without
# signatures from BUILD_DIR/bench-uclibc-nosig, which this script configures
# and builds with -DUPDATER_UCLIBC=ON -DUPDATER_SIGNATURES=OFF when the
# uClibc-ng sysroot for x86_64 is already cached. It never builds a sysroot:
# without one the table says "not built".
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir="${1:-build}"
rounds="${ROUNDS:-5}"
jobs="${JOBS:-$(nproc)}"

scripts/install-deps.sh
scripts/install-deps.sh mtd-utils libc6-armhf-cross libstdc++6-armhf-cross libgcc-s1-armhf-cross

if [ "$build_dir" = build ]; then
    cmake --preset dev >/dev/null
else
    cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPDATER_WERROR=ON >/dev/null
fi
cmake --build "$build_dir" -j "$jobs" --target flash_bench stream_bench
arm_build=
if [ "${ARM:-0}" != 0 ]; then
    # Built first, so that a build failure stops the benchmark before it runs.
    cmake --build "$build_dir" -j "$jobs" --target image_pack
    if [ "$build_dir" = build ]; then
        arm_build=build-arm
        cmake --preset arm >/dev/null
    else
        arm_build="$build_dir-arm"
        cmake -S . -B "$arm_build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-arm-uclibc.cmake \
              -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPDATER_WERROR=ON >/dev/null
    fi
    cmake --build "$arm_build" -j "$jobs" --target image_updater_uclibc flash_loop_uclibc fifo_stamp_uclibc \
        run_timed_uclibc
fi

args=(--rounds "$rounds")
stream_args=(--rounds "$rounds")
if [ "${NAND:-0}" != 0 ]; then
    args+=(--nand)
    stream_args+=(--nand)
fi
if [ -x build-uclibc/image_updater_uclibc ]; then
    args+=(--uclibc build-uclibc/image_updater_uclibc)
fi

sysroot=$(scripts/build-uclibc-sysroot.sh --print-dir x86_64 2>/dev/null || true)
nosig="$build_dir/bench-uclibc-nosig"
if [ -n "$sysroot" ] && [ -f "$sysroot/.complete" ]; then
    # Only the program: no tests, no tools (which need libsodium).
    if cmake -S . -B "$nosig" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPDATER_WERROR=ON \
             -DUPDATER_UCLIBC=ON -DUPDATER_SIGNATURES=OFF -DUPDATER_TESTS=OFF >"$build_dir/bench-uclibc-nosig.log" 2>&1 &&
       cmake --build "$nosig" -j "$jobs" --target image_updater_uclibc >>"$build_dir/bench-uclibc-nosig.log" 2>&1; then
        args+=(--uclibc-nosig "$nosig/image_updater_uclibc")
    else
        echo "bench: the uClibc-ng build without signatures failed (see $build_dir/bench-uclibc-nosig.log)" >&2
    fi
else
    echo "bench: no cached uClibc-ng sysroot for x86_64; image_updater_uclibc is not built here" \
         "(scripts/targets.sh prepare builds the sysroot)" >&2
fi

echo "machine: $(nproc) CPUs, $(lscpu | sed -n 's/^Model name: *//p' | head -n 1)"
"$build_dir/bench/flash_bench" "${args[@]}"
echo
"$build_dir/bench/stream_bench" "${stream_args[@]}"
if [ -n "$arm_build" ]; then
    echo
    ARM_ROUNDS="${ARM_ROUNDS:-$rounds}" bench/arm.sh "$arm_build" "$build_dir/tools/image_pack"
fi
