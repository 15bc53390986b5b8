#!/usr/bin/env bash
# Full-system test: the static ARM updater runs as the device's updater on an
# emulated Versatile Express board (qemu-system-arm -M vexpress-a9), with
# Debian's armmp kernel, a busybox initramfs and real kernel drivers:
#   - MTD: nandsim, two partitions of 64 erase blocks (128 KiB blocks, 2 KiB
#     pages), /dev/mtd0 and /dev/mtd1;
#   - ttyAMA0 is the console (a host file), ttyAMA1 carries the guest
#     starter's report, ttyAMA2 and ttyAMA3 (the panel ports) are host files;
#   - the kernel restart ends qemu (-no-reboot).
# The guest's init runs the device's starter script (scripts/image-update,
# under busybox ash), which makes the FIFO, starts the updater and prints a
# line per value; init reports those lines, then hashes the partitions and
# lists the flash file system before the updater restarts the board.
#
#   run.sh [--signatures VERIFY_BENCH] [--nand SKIPBAD_READ] UPDATER IMAGE_PACK_COMMAND...
#
# With --signatures (an updater built with signed images) the board holds a
# device key (/etc/image_updater/ed25519.pub, from image_pack --keygen) and
# boots twice, side by side: the signed image is applied, and a copy with one
# payload byte changed after signing is refused (outcome -2, partitions and
# files untouched). The second boot first runs VERIFY_BENCH (the signature
# check's time on a 30 MiB image) and the test prints its line. Beside them,
# a board of family vexpress-a9 whose flash file system is an SD card (ext2,
# version floor 1) applies the signed image of version 2, which raises the
# floor; after its restart, the same card in a new boot refuses version 1.
#
# With --nand (SKIPBAD_READ: the reader that skips bad blocks, built for the
# board) three more boots run beside them, on nandsim's own faults:
#   nand_bad   mtd0's erase block 1 factory-bad (badblocks=), mtd1's erase
#              block 2 failing its first erase (weakblocks=), mtd0's data
#              ending in a partial page: applied, the reader finds every
#              block's data in the next good one, mtd1's block 2 marked bad;
#   flips      random bit flips (bitflips=1) that nandsim's ECC corrects:
#              applied as on good flash;
#   too_few    a flash block that needs mtd1's last three erase blocks, one
#              of them bad: -2 before anything is written, then the restart.
#
# The kernel and busybox packages are fetched with apt-get download (the
# kernel through the linux-image-armmp:armhf metapackage) and kept in the
# cache. Every boot runs in the background; the test fails when one of
# them ends with a status other than 0 (qemu's, or a failed step of the
# boot). KEEP_SYSTEM_TEST=1 keeps the work folder.
set -euo pipefail

usage="usage: $0 [--signatures VERIFY_BENCH] [--nand SKIPBAD_READ] UPDATER IMAGE_PACK_COMMAND..."
bench=
reader=
if [ "${1:-}" = --signatures ]; then
    [ $# -ge 2 ] && [ -x "$2" ] || { echo "$usage" >&2; exit 2; }
    bench=$(realpath "$2")
    shift 2
fi
if [ "${1:-}" = --nand ]; then
    [ $# -ge 2 ] && [ -x "$2" ] || { echo "$usage" >&2; exit 2; }
    reader=$(realpath "$2")
    shift 2
fi
[ $# -ge 2 ] || { echo "$usage" >&2; exit 2; }
updater=$(realpath "$1")
shift
image_pack=("$@")
[ -x "$updater" ] || { echo "$usage" >&2; exit 2; }

here=$(cd "$(dirname "$0")" && pwd)
# ---- the board's software, from Debian's armhf packages ---------------------
# shellcheck source=board.sh
. "$here/board.sh"
# shellcheck source=../checks.sh
. "$here/../checks.sh"
board_need qemu-system-arm:qemu-system-arm cpio:cpio mke2fs:e2fsprogs debugfs:e2fsprogs \
    dtc:device-tree-compiler fdtput:device-tree-compiler || exit 1
board_fetch || exit 1

# ---- the image ---------------------------------------------------------------
work=$(mktemp -d /tmp/arm-system.XXXXXX)
if [ "${KEEP_SYSTEM_TEST:-0}" = 1 ]; then
    echo "work folder: $work"
else
    trap 'rm -rf "$work"' EXIT
fi
cd "$work"

erase=131072
part=$((64 * erase))
# Page multiples: NAND programs whole 2 KiB pages.
head -c $((3 * erase)) /dev/urandom > mtd0.bin
head -c $((2 * erase + 4096)) /dev/urandom > mtd1.bin
mtd1_offset=$erase
cat > image.txt <<EOF
flash  /dev/mtd0  offset=0x0  file=mtd0.bin
skip   bootloader
flash  /dev/mtd1  offset=$mtd1_offset  file=mtd1.bin
files  settings
  write   /mnt/mtd/conf/motd  text=installed on the board
  write   /mnt/mtd/app.conf   text=mode=new
  remove  /mnt/mtd/old.bin
  nothing /mnt/mtd/keep
EOF
if [ -n "$bench" ]; then
    "${image_pack[@]}" --keygen board >/dev/null
    "${image_pack[@]}" -o image.bin --sign board.key image.txt >/dev/null
    # One byte in the middle of the payload changed after signing.
    cp image.bin tampered.bin
    pos=$(($(stat -c %s image.bin) / 2))
    byte=$(od -An -tu1 -j "$pos" -N1 image.bin | tr -d ' ')
    printf "\\$(printf %03o $((byte ^ 0x10)))" | dd of=tampered.bin bs=1 seek="$pos" conv=notrunc status=none
    cmp -s image.bin tampered.bin && { echo "the tampered copy equals the image" >&2; exit 1; }
    # The same blocks with a manifest: made for vexpress-a9, versions 2 and 1.
    for v in 1 2; do
        printf 'compatible vexpress-a9\nversion %s\n' "$v" | cat - image.txt > "image-v$v.txt"
        "${image_pack[@]}" -o "v$v.bin" --sign board.key "image-v$v.txt" >/dev/null
    done
else
    "${image_pack[@]}" -o image.bin image.txt >/dev/null
fi
if [ -n "$reader" ]; then
    # signed like image.bin when the board holds a key
    pack() { "${image_pack[@]}" -o "$1" ${bench:+--sign board.key} "$2" >/dev/null; }
    # mtd0's data ends in a partial page (NAND takes whole pages only)
    head -c $((3 * erase + 1000)) /dev/urandom > partial.bin
    sed "s|file=mtd0.bin|file=partial.bin|" image.txt > nand_bad.txt
    pack nand_bad.bin nand_bad.txt
    # all of mtd0: enough written pages that nandsim's rare flips (about one
    # read of a written page in 1024) come during the read-back too
    head -c "$part" /dev/urandom > whole.bin
    printf 'flash  /dev/mtd0  offset=0x0  file=whole.bin\n' > flips.txt
    pack flips.bin flips.txt
    # mtd1's last three erase blocks for three pieces
    too_few_offset=$((part - 3 * erase))
    printf 'flash  /dev/mtd1  offset=%d  file=mtd1.bin\n' "$too_few_offset" > too_few.txt
    pack too_few.bin too_few.txt
fi

# ---- the initramfs -----------------------------------------------------------
root="$work/root"
mkdir -p "$root"/{bin,dev,proc,sys,tmp,mnt/mtd,lib/modules,fixture}
cp "$busybox" "$root/bin/busybox"
cp "$updater" "$root/bin/image_updater"
cp image.bin "$root/image.bin"
cp "$nandsim" "$root/lib/modules/"
printf 'mode=old\n' > "$root/fixture/app.conf"
printf 'stale' > "$root/fixture/old.bin"
printf 'kept' > "$root/fixture/keep"
printf '[block_0_attribute]\nblock_0_version = 3\n' > "$root/fixture/image_version.ini.bak"
cp "$here/init" "$root/init"
cp "$here/../../../scripts/image-update" "$root/bin/image-update"
chmod 755 "$root/init" "$root/bin/busybox" "$root/bin/image_updater" "$root/bin/image-update"
if [ -n "$bench" ]; then
    mkdir -p "$root/etc/image_updater"
    cp board.pub "$root/etc/image_updater/ed25519.pub"
    cp tampered.bin "$root/tampered.bin"
    cp "$bench" "$root/bin/verify_bench"
    chmod 755 "$root/bin/verify_bench"
fi
if [ -n "$reader" ]; then
    cp nand_bad.bin flips.bin too_few.bin "$root/"
    cp "$reader" "$root/bin/skipbad_read"
    chmod 755 "$root/bin/skipbad_read"
fi
(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) > initrd.gz
if [ -n "$bench" ]; then
    # The board with a family, its SD card driver and the manifest images;
    # the card holds the fixture and the version floor 1.
    cp -a "$root" root-sd
    printf 'vexpress-a9\n' > root-sd/etc/image_updater/compatible
    mkdir -p root-sd/lib/modules/sd
    cp "$sd_modules"/*.ko root-sd/lib/modules/sd/
    echo "$sd_module_order" > root-sd/lib/modules/sd/order
    cp v1.bin v2.bin root-sd/
    rm -f root-sd/tampered.bin root-sd/bin/verify_bench
    (cd root-sd && find . | cpio -o -H newc --quiet | gzip -1) > initrd-sd.gz
    cp -a "$root/fixture" card
    printf '1\n' > card/image_floor
    mke2fs -q -t ext2 -d card sd.img 8M
fi

# ---- the runs ----------------------------------------------------------------
# Each boot costs the run's pauses (about a minute), so they run side by side.
boots=()
declare -A boot_pid
boot() {  # boot NAME INITRD KERNEL_ARGS...: board_boot in the background
    boots+=("$1")
    board_boot "$@" &
    boot_pid[$1]=$!
}
boots_ended() {  # boots_ended NAME...: waits for each; a status other than 0 fails the test
    local b
    for b in "$@"; do
        check "$b: qemu ran to its end (status 0)" board_wait "$b" "${boot_pid[$b]}"
    done
}
boot applied initrd.gz
if [ -n "$bench" ]; then
    boot refused initrd.gz updater_image=/tampered.bin verify_bench=5
    BOARD_SD=sd.img boot newer initrd-sd.gz sd_card=1 updater_image=/v2.bin
fi
if [ -n "$reader" ]; then
    boot nand_bad initrd.gz updater_image=/nand_bad.bin nand_badblocks=1 nand_weakblocks=66:0
    boot flips initrd.gz updater_image=/flips.bin nand_bitflips=1
    boot too_few initrd.gz updater_image=/too_few.bin nand_badblocks=$((64 + 62))
fi
boots_ended "${boots[@]}"
# the card the newer image's restart left, in a new boot
if [ -n "$bench" ]; then
    BOARD_SD=sd.img boot older initrd-sd.gz sd_card=1 updater_image=/v1.bin
    boots_ended older
fi

# ---- the checks ----------------------------------------------------------------
md5() { md5sum | cut -d' ' -f1; }
expected_md5() {  # expected_md5 DATA OFFSET: the partition after the update
    { erased "$2"; cat "$1"; erased $((part - $2 - $(stat -c %s "$1"))); } | md5
}
report_value() { sed -n "s|^$1 ||p" "$run/report" | head -n 1; }
values_of() { sed -n 's/^value *//p' "$run/report" | tr '\n' ' '; }
values_of_run() { sed -n 's/^value *//p' "$1/report" | tr '\n' ' '; }

# The image applied (signed, on a board holding its key, with --signatures).
run=applied
values=$(values_of)
echo "$run: values: $values"
check "$run: the starter saw progress, then the outcome -1" bash -c "[[ '$values' == [0-9]*' -1 ' ]]"
check "$run: the starter script reported success and left the restart to the updater" \
    grep -qx 'starter image-update: update succeeded' "$run/report"
check "$run: the starter script ended before the restart" \
    grep -qx 'starter image-update: the updater restarts the board' "$run/report"
check "$run: progress values climb within 10..100" bash -c '
    prev=0; for v in '"${values% -1 }"'; do [ "$v" -ge 10 ] && [ "$v" -le 100 ] && [ "$v" -ge "$prev" ] || exit 1; prev=$v; done'
check "$run: mtd0 holds the image's data, erased flash after it" \
    test "$(report_value mtd0)" = "$(expected_md5 mtd0.bin 0)"
check "$run: mtd1 holds the image's data at its offset" \
    test "$(report_value mtd1)" = "$(expected_md5 mtd1.bin $mtd1_offset)"
check "$run: a new file in a new folder" test "$(report_value file:conf/motd)" = "$(printf 'installed on the board' | md5)"
check "$run: an overwritten file" test "$(report_value file:app.conf)" = "$(printf 'mode=new' | md5)"
check "$run: a removed file" test "$(report_value file:old.bin)" = "absent"
check "$run: a file left alone" test "$(report_value file:keep)" = "$(printf 'kept' | md5)"
check "$run: the version record restored from its backup" \
    test "$(report_value file:image_version.ini)" = "$(printf '[block_0_attribute]\nblock_0_version = 3\n' | md5)"
check "$run: the backup is gone" test "$(report_value file:image_version.ini.bak)" = "absent"
check "$run: console: the run's log" grep -q '^open  ok !main' "$run/console"
check "$run: console: no image refused" bash -c "! grep -q 'error of image\|error of pf_image_updat' $run/console"
restart_checks "$run"

# The tampered copy on the same board: refused before anything is touched.
if [ -n "$bench" ]; then
    run=refused
    values=$(values_of)
    echo "$run: values: $values"
    check "$run: the outcome -2 and no progress" test "$values" = "-2 "
    check "$run: the starter script reported the failure" \
        grep -qx 'starter image-update: update failed' "$run/report"
    check "$run: console: the signature does not verify" test "$(grep -c \
        '^error of image: signature section [0-9]* at 0x[0-9a-f]* does not verify against the device key' \
        "$run/console")" = 1
    check "$run: console: the update failed" grep -q '^error of pf_image_updat' "$run/console"
    check "$run: mtd0 untouched (erased)" test "$(report_value mtd0)" = "$(erased $part | md5)"
    check "$run: mtd1 untouched (erased)" test "$(report_value mtd1)" = "$(erased $part | md5)"
    check "$run: no file created" test "$(report_value file:conf/motd)" = "absent"
    check "$run: a file not overwritten" test "$(report_value file:app.conf)" = "$(printf 'mode=old\n' | md5)"
    check "$run: a file not removed" test "$(report_value file:old.bin)" = "$(printf 'stale' | md5)"
    check "$run: a file left alone" test "$(report_value file:keep)" = "$(printf 'kept' | md5)"
    check "$run: no version record written" test "$(report_value file:image_version.ini)" = "absent"
    check "$run: the backup kept" \
        test "$(report_value file:image_version.ini.bak)" = "$(printf '[block_0_attribute]\nblock_0_version = 3\n' | md5)"
    restart_checks "$run"
    figure=$(sed -n 's/^bench //p' "$run/report" | head -n 1)
    echo "signature check on the board: ${figure:-no figure}"
    check "$run: the benchmark's signed 30 MiB image verified on the board" \
        bash -c "[[ '$figure' == 'verify 30 MiB: '[0-9]*' ms (median of 5)' ]]"
fi

# The version floor across the board's restart, on the SD card.
if [ -n "$bench" ]; then
    run=newer
    values=$(values_of)
    echo "$run: values: $values"
    check "$run: the card held the floor 1" test "$(report_value 'floor before')" = 1
    check "$run: the starter saw progress, then the outcome -1" bash -c "[[ '$values' == [0-9]*' -1 ' ]]"
    check "$run: mtd0 holds the image's data" test "$(report_value mtd0)" = "$(expected_md5 mtd0.bin 0)"
    check "$run: a file written to the card" \
        test "$(report_value file:conf/motd)" = "$(printf 'installed on the board' | md5)"
    check "$run: console: the floor raised to the image's version" \
        grep -q '^version floor /mnt/mtd/image_floor raised to 2 $' "$run/console"
    check "$run: the floor is 2 before the restart" test "$(report_value 'floor after')" = 2
    restart_checks "$run"

    run=older
    values=$(values_of)
    echo "$run: values: $values"
    check "$run: the floor 2 outlived the restart" test "$(report_value 'floor before')" = 2
    check "$run: the outcome -2 and no progress" test "$values" = "-2 "
    check "$run: console: version 1 is older than the floor" test "$(grep -c \
        "^error of image: version 1 is older than this device's 2 \$" "$run/console")" = 1
    check "$run: console: the update failed" grep -q '^error of pf_image_updat' "$run/console"
    check "$run: mtd0 untouched (erased)" test "$(report_value mtd0)" = "$(erased $part | md5)"
    check "$run: the floor stays 2" test "$(report_value 'floor after')" = 2
    restart_checks "$run"
    check "the card on the host holds the floor 2" \
        test "$(debugfs -R 'cat /image_floor' sd.img 2>/dev/null)" = 2
fi

# NAND: what a reader that skips bad blocks finds, block by block.
good_md5() {  # good_md5 DATA OFFSET BAD: the partition's good blocks after the update
    { erased "$2"; cat "$1"; erased $((part - $3 * erase - $2 - $(stat -c %s "$1"))); } | md5
}
if [ -n "$reader" ]; then
    run=nand_bad
    values=$(values_of)
    echo "$run: values: $values"
    check "$run: the same progress values as on good flash, then -1" test "$values" = "$(values_of_run applied)"
    check "$run: console: the factory-bad block skipped" \
        grep -qF 'skipping bad block at 0x20000 on /dev/mtd0' "$run/console"
    check "$run: console: the kernel refused no erase of a bad block" \
        bash -c "! grep -q 'erase error\|attempt to erase a bad block' $run/console"
    check "$run: console: the block that failed its erase marked bad" \
        grep -qF 'marking bad block at 0x40000 on /dev/mtd1' "$run/console"
    check "$run: mtd0's bad blocks: the factory-bad one" test "$(report_value bad:mtd0)" = "0x20000 "
    check "$run: mtd1's bad blocks: the one that failed its erase" test "$(report_value bad:mtd1)" = "0x40000 "
    check "$run: mtd0 read skipping bad blocks: the data (last page padded), erased flash after it" \
        test "$(report_value good:mtd0)" = "$(good_md5 partial.bin 0 1)"
    check "$run: mtd1 read skipping bad blocks: the data at its offset" \
        test "$(report_value good:mtd1)" = "$(good_md5 mtd1.bin $mtd1_offset 1)"
    check "$run: the file set applied" test "$(report_value file:app.conf)" = "$(printf 'mode=new' | md5)"
    restart_checks "$run"

    run=flips
    values=$(values_of)
    flips=$(grep -c 'flipping bit' "$run/console" || true)
    echo "$run: values: $values; bit flips: $flips, corrected: mtd0 $(report_value corrected:mtd0)"
    check "$run: applied (-1)" bash -c "[[ '$values' == *' -1 ' ]]"
    check "$run: mtd0 holds the image's data" test "$(report_value mtd0)" = "$(expected_md5 whole.bin 0)"
    check "$run: console: no block given up" \
        bash -c "! grep -q 'skipping bad block\|marking bad block\|verify error' $run/console"
    check "$run: nandsim flipped bits and ECC corrected them" \
        test "$(($(report_value corrected:mtd0) + $(report_value corrected:mtd1)))" -gt 0
    restart_checks "$run"

    run=too_few
    values=$(values_of)
    echo "$run: values: $values"
    check "$run: the outcome -2 and no progress" test "$values" = "-2 "
    check "$run: console: too few good blocks, with the device, the offset and the bad blocks met" grep -qF \
        "error of flash: too few good erase blocks on /dev/mtd1 from $(printf 0x%x "$too_few_offset") for the rest of the data: 1 bad blocks met" \
        "$run/console"
    check "$run: mtd1 untouched (erased)" test "$(report_value mtd1)" = "$(erased $part | md5)"
    check "$run: mtd1's bad block is the factory-bad one" test "$(report_value bad:mtd1)" = "$(printf 0x%x $((62 * erase))) "
    restart_checks "$run"
fi

if [ "$failures" -ne 0 ]; then
    for run in "${boots[@]}"; do
        echo "--- $run: guest report"; cat "$run/report"
        echo "--- $run: console (last 60 lines)"; tail -n 60 "$run/console"
        echo "--- $run: qemu"; cat "$run/qemu.log"
    done
    echo "$failures check(s) failed"
    exit 1
fi
echo "full-system test passed"
