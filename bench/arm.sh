#!/usr/bin/env bash
# `make bench ARM=1`, the ARM part: the updater's flash writing beside the
# plain erase/write/flush loop with the same read-back and mtd-utils'
# flash_erase + nandwrite (Debian's mtd-utils:armhf, which reads nothing
# back) on the emulated vexpress-a9 board (qemu-system-arm, TCG), on the
# kernel's nandsim MTD driver (2 KiB pages, 128 KiB erase blocks, /dev/mtd0
# of 64 erase blocks) with its timing switched on at the figures of a
# typical 2 KiB-page SLC NAND, Micron MT29F2G08ABAEA's datasheet: block
# erase 0.7 ms typical (nandsim takes whole milliseconds: 1 ms), page
# program 200 us typical, page read 25 us at most, 20 ns read and write
# cycles (NAND_DELAYS overrides: ERASE_MS,PROGRAM_US,ACCESS_US,CYCLE_NS).
#
#   bench/arm.sh ARM_BUILD_DIR IMAGE_PACK
#
# ARM_BUILD_DIR holds image_updater_uclibc, bench/flash_loop_uclibc,
# bench/fifo_stamp_uclibc and bench/run_timed_uclibc (bench/run.sh builds
# them); IMAGE_PACK is the host's image_pack. Each board boot is one round:
# tests/arm/system/init with flash_bench=0,LEN runs flash_loop --verify over
# LEN bytes of the image twice (the first run, on flash never written since
# the boot, is a warm-up: it is checked and shown, not compared), then
# flash_erase and nandwrite -p the same bytes (timed as one command by
# run_timed), then the updater applies the same image (one flash block on
# /dev/mtd0); the loop's and the updater's progress values are stamped by
# fifo_stamp (CLOCK_MONOTONIC of the board); the updater then restarts the
# board, which ends qemu. The boots run side by
# side, each started 8 s after the one before, so that their timed parts
# (some 7 s after the start, a few seconds with nandsim's delays) do not
# overlap.
#
# Then a volume on UBI (ARM_UBI=0 leaves it out): the same number of boots
# of the UBI board (tests/arm/ubi/init, steps=bench) on the same nandsim
# with the same delays, /dev/mtd0 attached to UBI (ubiattach -b 1) and one
# dynamic volume of ARM_UBI_MIB MiB (default 4) filled with the data at
# boot; in each, mtd-utils' ubiupdatevol writes the data to the volume
# (timed as one command by run_timed), then the updater applies an image
# with one flash block for /dev/ubi0_0 holding the same data (its progress
# values stamped by fifo_stamp); the volume is read back after each. Both
# writers meet the volume full of the same data, so both have its erase
# blocks erased under them.
#
# Environment: ARM_ROUNDS boots (default 5), ARM_MIB the flash block in MiB
# (default 8, the whole partition; at most 8), ARM_UBI, ARM_UBI_MIB (1..5).
# Exit status 1 when a run fails its checks (a run of the UBI volume that
# fails its checks fails after the other figures are printed).
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 ARM_BUILD_DIR IMAGE_PACK" >&2; exit 2; }
arm_build=$(realpath "$1")
image_pack=$(realpath "$2")
rounds="${ARM_ROUNDS:-5}"
mib="${ARM_MIB:-8}"
ubi_mib="${ARM_UBI_MIB:-4}"
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../tests/arm/system/board.sh
. "$here/../tests/arm/system/board.sh"

erase=131072
len=$((mib * 1048576))
blocks=$((len / erase))
[ "$mib" -ge 1 ] && [ "$mib" -le 8 ] || { echo "bench/arm.sh: ARM_MIB must be 1..8" >&2; exit 2; }
[ "$ubi_mib" -ge 1 ] && [ "$ubi_mib" -le 5 ] || { echo "bench/arm.sh: ARM_UBI_MIB must be 1..5" >&2; exit 2; }

board_fetch
board_fetch_nandwrite
delays="${NAND_DELAYS:-1,200,25,20}"

work=$(mktemp -d /tmp/arm-bench.XXXXXX)
if [ "${KEEP_SYSTEM_TEST:-0}" = 1 ]; then
    echo "work folder: $work"
else
    trap 'rm -rf "$work"' EXIT
fi
cd "$work"

head -c "$len" /dev/urandom > mtd0.bin
printf 'flash  /dev/mtd0  offset=0x0  file=mtd0.bin\n' > image.txt
"$image_pack" -o image.bin image.txt >/dev/null
cmp -s -n "$len" image.bin mtd0.bin || { echo "bench/arm.sh: the flash data is not at offset 0 of the image" >&2; exit 1; }

board_root root
cp "$arm_build/image_updater_uclibc" root/bin/image_updater
cp "$arm_build/bench/flash_loop_uclibc" root/bin/flash_loop
cp "$arm_build/bench/fifo_stamp_uclibc" root/bin/fifo_stamp
cp "$arm_build/bench/run_timed_uclibc" root/bin/run_timed
cp "$nandwrite_dir"/bin/* root/bin/
mkdir -p root/lib
cp "$nandwrite_dir"/lib/* root/lib/
chmod 755 root/bin/image_updater root/bin/flash_loop root/bin/fifo_stamp root/bin/run_timed root/bin/nandwrite \
    root/bin/flash_erase
cp image.bin root/image.bin
cp mtd0.bin root/data.bin
(cd root && find . | cpio -o -H newc --quiet | gzip -1) > initrd.gz

echo "ARM: $rounds boots of the emulated board side by side, $mib MiB each (about $((70 + 8 * rounds)) s)"
boot_pids=()
for r in $(seq "$rounds"); do
    [ "$r" = 1 ] || sleep 8
    board_boot "round$r" initrd.gz "flash_bench=0,$len" "nand_delays=$delays" &
    boot_pids[r]=$!
done

expected=$({ cat mtd0.bin; head -c $((64 * erase - len)) /dev/zero | tr '\0' '\377'; } | md5sum | cut -d' ' -f1)
failed=0
# rate RUN WHO: MiB/s of the erase blocks after the first over the time from
# the first to the last progress value (as flash_bench measures); checks the
# values: one per erase block, then 100, then the outcome -1.
rate() {
    local run=$1 who=$2
    awk -v who="$who" -v blocks="$blocks" -v len="$len" -v erase="$erase" '
        BEGIN { n = 0 }
        $1 == who && $2 == "stamp" { v[n] = $3; t[n] = $4; n++ }
        END {
            if (n != blocks + 2 || v[n - 1] != -1 || v[n - 2] != 100) { print "bad " n " values"; exit }
            for (k = 0; k < n - 1; k++) if (v[k] < 10 || v[k] > 100 || (k && v[k] < v[k - 1])) { print "bad value " v[k]; exit }
            printf "%.3f\n", (len - erase) / 1048576 / ((t[n - 2] - t[0]) / 1e9)
        }' "$run/report"
}
# nandwrite_rate RUN: MiB/s of all LEN bytes over flash_erase + nandwrite's
# whole time (two process starts included), or "bad ...".
nandwrite_rate() {
    awk -v len="$len" '
        $1 == "nandwrite" && $2 == "elapsed_ns" { ns = $3; status = $5 }
        END {
            if (ns == "" || status != 0) { print "bad: status " status; exit }
            printf "%.3f\n", len / 1048576 / (ns / 1e9)
        }' "$1/report"
}
warmup_rates=() loop_rates=() writer_rates=() ratios=() nandwrite_rates=() nw_ratios=()
for r in $(seq "$rounds"); do
    run=round$r
    problems=()
    board_wait "$run" "${boot_pids[r]}" || problems+=("the boot ended with status $?")
    for who in warmup loop; do
        grep -qx "$who status 0" "$run/report" || problems+=("flash_loop ($who) failed")
        grep -qx "$who stamper 0" "$run/report" || problems+=("fifo_stamp ($who) failed")
        grep -qx "$who mtd0 $expected" "$run/report" || problems+=("mtd0 after flash_loop ($who) differs from the image")
    done
    grep -qx "nandwrite mtd0 $expected" "$run/report" || problems+=("mtd0 after nandwrite differs from the image")
    grep -qx 'writer stamper 0' "$run/report" || problems+=("fifo_stamp (updater) failed")
    grep -qx "writer mtd0 $expected" "$run/report" || problems+=("mtd0 after the updater differs from the image")
    grep -q 'reboot: Restarting system' "$run/console" || problems+=("the updater did not restart the board")
    u=$(rate "$run" warmup)
    l=$(rate "$run" loop)
    w=$(rate "$run" writer)
    n=$(nandwrite_rate "$run")
    [[ $n == bad* ]] && problems+=("flash_erase + nandwrite: $n")
    [[ $u == bad* ]] && problems+=("flash_loop's progress values (warmup): $u")
    [[ $l == bad* ]] && problems+=("flash_loop's progress values: $l")
    [[ $w == bad* ]] && problems+=("the updater's progress values: $w")
    if [ ${#problems[@]} -ne 0 ]; then
        for p in "${problems[@]}"; do echo "ARM $run: $p" >&2; done
        echo "--- $run: report" >&2; cat "$run/report" >&2
        echo "--- $run: console (last 30 lines)" >&2; tail -n 30 "$run/console" >&2
        failed=1
        continue
    fi
    warmup_rates+=("$u")
    loop_rates+=("$l")
    writer_rates+=("$w")
    nandwrite_rates+=("$n")
    ratios+=("$(awk -v w="$w" -v l="$l" 'BEGIN { printf "%.3f", w / l }')")
    nw_ratios+=("$(awk -v w="$w" -v n="$n" 'BEGIN { printf "%.3f", w / n }')")
    echo "ARM round $r: updater $w MiB/s, loop $l MiB/s (warm-up $u MiB/s), nandwrite $n MiB/s"
done
[ "$failed" = 0 ] || { echo "ARM: a run failed its checks" >&2; exit 1; }

# stats DECIMALS UNIT VALUES...: "median[UNIT] (min .. max)"
stats() {
    local decimals=$1 unit=$2
    shift 2
    printf '%s\n' "$@" | sort -g | awk -v d="$decimals" -v u="$unit" '
        { v[NR] = $1 } END {
            m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
            printf "%.*f%s (%.*f .. %.*f)", d, m, u, d, v[1], d, v[NR]
        }'
}
median() {
    printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END {
        printf "%.3f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
met=$(awk -v r="$(median "${ratios[@]}")" 'BEGIN { print (r >= 0.95 ? "met" : "missed") }')
nw_met=$(awk -v r="$(median "${nw_ratios[@]}")" 'BEGIN { print (r >= 0.85 ? "met" : "missed") }')
echo
echo "Emulated vexpress-a9 board (qemu-system-arm TCG, one Cortex-A9, 256 MiB), nandsim /dev/mtd0"
echo "(128 KiB erase blocks, 2 KiB pages, delays $delays: erase ms, program us, read us, cycle ns),"
echo "$mib MiB flash block, median (min .. max) of $rounds rounds:"
printf '  %-44s %-28s %s\n' "figure" "value" "aim"
printf '  %-44s %-28s %s\n' "image_updater_uclibc flash writing, MiB/s" "$(stats 1 "" "${writer_rates[@]}")" ""
printf '  %-44s %-28s %s\n' "plain loop with the same read-back, MiB/s" "$(stats 1 "" "${loop_rates[@]}")" ""
printf '  %-44s %-28s %s\n' "flash_erase + nandwrite -p, MiB/s" "$(stats 1 "" "${nandwrite_rates[@]}")" ""
printf '  %-44s %-28s %s\n' "writer / plain loop (per round)" "$(stats 2 x "${ratios[@]}")" "at least 0.95x: $met"
printf '  %-44s %-28s %s\n' "writer / nandwrite (per round)" "$(stats 2 x "${nw_ratios[@]}")" "at least 0.85x: $nw_met"
printf '  %-44s %-28s %s\n' "plain loop's warm-up run (not compared)" "$(stats 1 "" "${warmup_rates[@]}")" ""
echo "Writer and loop: erase blocks 2..$blocks over the time from the first to the last progress value,"
echo "stamped on the board (bench/fifo_stamp, CLOCK_MONOTONIC); nandwrite: all $blocks over the whole run of"
echo "flash_erase and nandwrite (bench/run_timed), which reads nothing back. TCG emulation says nothing"
echo "about a real Cortex-A9's speed: only the ratios of writers on the same emulated board mean something."

[ "${ARM_UBI:-1}" != 0 ] || exit 0

# ---- a volume on UBI: the updater against ubiupdatevol ---------------------------
board_fetch_ubi
ubi_len=$((ubi_mib * 1048576))
head -c "$ubi_len" /dev/urandom > ubi.bin
printf 'flash  /dev/ubi0_0  offset=0x0  file=ubi.bin\n' > ubi-image.txt
"$image_pack" -o ubi-image.bin ubi-image.txt >/dev/null
mkdir -p root-ubi/{bin,dev,proc,sys,tmp,mnt/mtd,fixture,lib/modules/ubi,lib/arm-linux-gnueabihf}
cp "$busybox" root-ubi/bin/busybox
cp "$here/../tests/arm/ubi/init" root-ubi/init
cp "$arm_build/image_updater_uclibc" root-ubi/bin/image_updater
cp "$arm_build/bench/fifo_stamp_uclibc" root-ubi/bin/fifo_stamp
cp "$arm_build/bench/run_timed_uclibc" root-ubi/bin/run_timed
cp "$ubi_dir"/bin/* root-ubi/bin/
cp "$ubi_dir"/lib/ld-linux-armhf.so.3 root-ubi/lib/
cp "$ubi_dir"/lib/libc.so.6 root-ubi/lib/arm-linux-gnueabihf/
cp "$nandsim" root-ubi/lib/modules/
cp "$ubi_dir"/modules/*.ko root-ubi/lib/modules/ubi/
echo "$ubi_module_order" > root-ubi/lib/modules/ubi/order
chmod 755 root-ubi/init root-ubi/bin/*
cp ubi-image.bin root-ubi/image.bin
cp ubi.bin root-ubi/data.bin
cp ubi.bin root-ubi/fixture/vol-bench.bin
(cd root-ubi && find . | cpio -o -H newc --quiet | gzip -1) > initrd-ubi.gz

echo
echo "ARM UBI: $rounds boots of the UBI board side by side, a $ubi_mib MiB volume each (about $((60 + 8 * rounds)) s)"
ubi_pids=()
for r in $(seq "$rounds"); do
    [ "$r" = 1 ] || sleep 8
    board_boot "ubi$r" initrd-ubi.gz board=nand "ubi_vols=bench:${ubi_mib}MiB" steps=bench "nand_delays=$delays" &
    ubi_pids[r]=$!
done

ubi_expected=$(md5sum < ubi.bin | cut -d' ' -f1)
# ubi_writer_rate RUN LEB: MiB/s of the logical erase blocks after the first
# over the time from the first to the last progress value, or "bad ...";
# checks the values: climbing within 10..100, then 100, then -1.
ubi_writer_rate() {
    awk -v len="$ubi_len" -v leb="$2" '
        BEGIN { n = 0 }
        $1 == "writer" && $2 == "stamp" { v[n] = $3; t[n] = $4; n++ }
        END {
            if (n < 3 || v[n - 1] != -1 || v[n - 2] != 100) { print "bad: " n " values, the last " v[n - 1]; exit }
            for (k = 0; k < n - 1; k++) if (v[k] < 10 || v[k] > 100 || (k && v[k] < v[k - 1])) { print "bad value " v[k]; exit }
            printf "%.3f\n", (len - leb) / 1048576 / ((t[n - 2] - t[0]) / 1e9)
        }' "$1/report"
}
# ubi_write_rate RUN LEB: the same without the read-back: the logical erase
# blocks after the first over the time to the last one's progress value
# (the value before the block's end), or "bad ..."
ubi_write_rate() {
    awk -v leb="$2" '
        BEGIN { n = 0 }
        $1 == "writer" && $2 == "stamp" { v[n] = $3; t[n] = $4; n++ }
        END {
            if (n < 4) { print "bad: " n " values"; exit }
            printf "%.3f\n", (n - 3) * leb / 1048576 / ((t[n - 3] - t[0]) / 1e9)
        }' "$1/report"
}
ubiupdatevol_rate() {
    awk -v len="$ubi_len" '
        $1 == "ubiupdatevol" && $2 == "elapsed_ns" { ns = $3; status = $5 }
        END {
            if (ns == "" || status != 0) { print "bad: status " status; exit }
            printf "%.3f\n", len / 1048576 / (ns / 1e9)
        }' "$1/report"
}
ubi_failed=0 uv_rates=() uw_rates=() u_ratios=() uwo_rates=()
for r in $(seq "$rounds"); do
    run=ubi$r
    problems=()
    board_wait "$run" "${ubi_pids[r]}" || problems+=("the boot ended with status $?")
    leb=$(sed -n 's/^leb //p' "$run/report" | head -n 1)
    grep -qx 'setup 1' "$run/report" || problems+=("the board did not set up UBI")
    grep -qx "ubiupdatevol volume $ubi_expected" "$run/report" || problems+=("the volume after ubiupdatevol differs")
    v=$(ubiupdatevol_rate "$run")
    [[ $v == bad* ]] && problems+=("ubiupdatevol: $v")
    w=$(ubi_writer_rate "$run" "$leb")
    [[ $w == bad* ]] && problems+=("the updater's progress values: $w")
    grep -qx 'writer stamper 0' "$run/report" || problems+=("fifo_stamp (updater) failed")
    grep -qx "writer volume $ubi_expected" "$run/report" || problems+=("the volume after the updater differs")
    grep -q 'reboot: Restarting system' "$run/console" || problems+=("the updater did not restart the board")
    [[ $v == bad* ]] || uv_rates+=("$v")
    if [ ${#problems[@]} -ne 0 ]; then
        for p in "${problems[@]}"; do echo "ARM UBI $run: $p" >&2; done
        grep -q '^error of' "$run/console" && grep '^error of' "$run/console" | sed "s/^/ARM UBI $run console: /" >&2
        ubi_failed=1
        echo "ARM UBI round $r: ubiupdatevol ${v}${v:+ MiB/s}, updater: no figure"
        continue
    fi
    uw_rates+=("$w")
    uwo_rates+=("$(ubi_write_rate "$run" "$leb")")
    u_ratios+=("$(awk -v w="$w" -v v="$v" 'BEGIN { printf "%.3f", w / v }')")
    echo "ARM UBI round $r: updater $w MiB/s, ubiupdatevol $v MiB/s"
done
echo
echo "UBI on the same board and nandsim (delays $delays), /dev/mtd0 attached (126 KiB logical erase blocks),"
echo "a $ubi_mib MiB dynamic volume, median (min .. max) of $rounds rounds:"
printf '  %-44s %-28s %s\n' "figure" "value" "aim"
if [ ${#uv_rates[@]} -gt 0 ]; then
    printf '  %-44s %-28s %s\n' "ubiupdatevol, MiB/s" "$(stats 1 "" "${uv_rates[@]}")" ""
fi
if [ ${#uw_rates[@]} -gt 0 ]; then
    printf '  %-44s %-28s %s\n' "image_updater_uclibc volume writing, MiB/s" "$(stats 1 "" "${uw_rates[@]}")" ""
    u_met=$(awk -v r="$(median "${u_ratios[@]}")" 'BEGIN { print (r >= 0.9 ? "met" : "missed") }')
    printf '  %-44s %-28s %s\n' "writer / ubiupdatevol (per round)" "$(stats 2 x "${u_ratios[@]}")" "at least 0.9x: $u_met"
    printf '  %-44s %-28s %s\n' "updater without its read-back (not compared)" "$(stats 1 "" "${uwo_rates[@]}")" ""
else
    printf '  %-44s %-28s %s\n' "image_updater_uclibc volume writing, MiB/s" "no figure: no run wrote the volume" ""
fi
echo "Updater: logical erase blocks 2..N over the time from the first to the last progress value, which comes after"
echo "its read-back of the whole volume (without it: up to the last logical erase block's value); ubiupdatevol: the"
echo "whole volume over its whole run (one process start, the volume's old blocks unmapped), with no read-back."
[ "$ubi_failed" = 0 ] || { echo "ARM UBI: a run failed its checks" >&2; exit 1; }
