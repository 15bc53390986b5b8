#!/usr/bin/env bash
# Board tests of UBI: the static ARM updater on the emulated vexpress-a9
# board (Debian's armmp kernel booted by qemu itself, a busybox initramfs,
# tests/arm/ubi/init) with the kernel's UBI and UBIFS on two kinds of flash:
#   NAND  nandsim (2 KiB pages, 128 KiB erase blocks): /dev/mtd0 (64 erase
#         blocks) for UBI, /dev/mtd1 (8) raw; UBI formatted and its volumes
#         made and filled by the board at each boot (nandsim keeps nothing
#         across a restart), attached with `ubiattach -b 1`;
#   NOR   the two CFI NOR banks (256 KiB erase blocks) backed by files that
#         outlive qemu, with the modules of scripts/build-board-firmware.sh:
#           mtdparts=40000000.flash:256k(env),256k(env2),1m(raw),12m(ubi),-(rest)
#         /dev/mtd0 and /dev/mtd1 the redundant bootloader environment,
#         /dev/mtd2 raw, /dev/mtd3 UBI, from a factory image made here with
#         ubinize (and mkfs.ubifs); a power cut kills qemu, and the next
#         boot starts it again on the same files.
# The scenarios, side by side, each on its own flash:
#   volume          (NAND) two volumes written by one image, a dynamic and a
#                   static one, beside a factory-bad block: read back, a third
#                   volume untouched, no erase counter lower than before
#   raw_refused     (NOR) an image whose second block is UBI's raw partition:
#                   refused before its first block (another raw partition) is
#                   written; after the restart UBI attaches with every volume
#                   intact
#   too_small       (NAND) a volume too small for the block's data: refused
#                   before the first block (the raw partition) is written
#   slots_nand      (NAND) slots.conf pairs two volumes, the environment in
#                   two more; the update of the slot not booted killed in the
#                   middle, UBI attached again: that volume is marked (update
#                   marker, reads refused), the booted one and the
#                   environment unchanged; then the update succeeds
#   slots_nor       (NOR) the same, the cut a real one (qemu killed during
#                   the volume update, started again)
#   ubifs_powercut  (NOR) /mnt/mtd is UBIFS on a UBI volume: qemu killed at
#                   three points of a file-set install; after each restart
#                   every file is old or new and the version record whole;
#                   then the update succeeds, and what it installed outlives
#                   the updater's restart
#
#   run.sh [--control] UPDATER UBI_PEB_READ CUT_POINT SCENARIO... -- IMAGE_PACK_COMMAND...
#
# CUT_POINT: ../cut_point.c built for the board, which kills the updater
# right after a given write.
#
# --control: the stand-in writer, mtd-utils' ubiupdatevol, writes the volumes
# in place of the updater (raw_refused: nothing is written), and only the
# board's side is checked (no outcome, no restart phase, no environment
# switch): it proves the board infrastructure of the scenarios that need
# the updater's UBI support. ubifs_powercut has no control.
#
# Every boot is waited for by its process id and must end as the scenario
# expects (qemu's status 0, or the power cut's SIGKILL); a scenario whose
# step fails, or whose check fails, fails the test.
#
# KEEP_SYSTEM_TEST=1 keeps the work folder.
set -euo pipefail

usage="usage: $0 [--control] UPDATER UBI_PEB_READ CUT_POINT SCENARIO... -- IMAGE_PACK_COMMAND..."
control=0
if [ "${1:-}" = --control ]; then control=1; shift; fi
[ $# -ge 5 ] || { echo "$usage" >&2; exit 2; }
updater=$(realpath "$1")
peb_read=$(realpath "$2")
cut_point=$(realpath "$3")
shift 3
scenarios=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do scenarios+=("$1"); shift; done
[ "${1:-}" = -- ] || { echo "$usage" >&2; exit 2; }
shift
image_pack=("$@")
[ -x "$updater" ] && [ -x "$peb_read" ] && [ -x "$cut_point" ] && [ ${#scenarios[@]} -gt 0 ] && [ ${#image_pack[@]} -gt 0 ] ||
    { echo "$usage" >&2; exit 2; }
for s in "${scenarios[@]}"; do
    case $s in
        volume | raw_refused | too_small | slots_nand | slots_nor) ;;
        ubifs_powercut) [ $control = 0 ] || { echo "ubifs_powercut has no control" >&2; exit 2; } ;;
        *) echo "unknown scenario $s" >&2; exit 2 ;;
    esac
done

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../../.." && pwd)
# shellcheck source=../system/board.sh
. "$here/../system/board.sh"
# shellcheck source=../checks.sh
. "$here/../checks.sh"
board_need qemu-system-arm:qemu-system-arm cpio:cpio ubinize:mtd-utils mkfs.ubifs:mtd-utils \
    mkenvimage:u-boot-tools dtc:device-tree-compiler fdtput:device-tree-compiler || exit 1
board_fetch || exit 1
board_fetch_ubi || exit 1
firmware=$("$repo/scripts/build-board-firmware.sh" | tail -n 1)
[ -f "$firmware/.complete" ] || { echo "no board firmware" >&2; exit 1; }

work=$(mktemp -d /tmp/arm-ubi.XXXXXX)
if [ "${KEEP_SYSTEM_TEST:-0}" = 1 ]; then
    echo "work folder: $work"
else
    trap 'rm -rf "$work"' EXIT
fi
cd "$work"
started=$SECONDS

KiB=1024
MiB=$((1024 * KiB))
nor_erase=$((256 * KiB))
nor_leb=$((nor_erase - 128))    # NOR: EC and volume headers of 64 bytes each
nor_bank=$((64 * MiB))
nor_ubi=$((1536 * KiB))         # offset of UBI's partition in bank 0
nor_ubi_size=$((12 * MiB))
nor_parts="mtdparts=40000000.flash:256k(env),256k(env2),1m(raw),12m(ubi),-(rest) ubi_mtd=3 raw_mtd=2"

# ---- the board's root ------------------------------------------------------------
# make_root DIR: the parts every boot has, in DIR (a scenario adds its own)
make_root() {
    local root=$1 lib
    mkdir -p "$root"/{bin,dev,proc,sys,tmp,mnt/mtd,fixture,etc/image_updater,lib/modules/ubi,lib/arm-linux-gnueabihf}
    cp "$busybox" "$root/bin/busybox"
    cp "$here/init" "$root/init"
    cp "$updater" "$root/bin/image_updater"
    cp "$repo/scripts/image-update" "$root/bin/image-update"
    cp "$peb_read" "$root/bin/ubi_peb_read"
    cp "$cut_point" "$root/bin/cut_point"
    # the updater as an update step with a kill starts it (init's update)
    printf '#!/bin/sh\nexec /bin/cut_point /bin/image_updater "$@"\n' > "$root/bin/image_updater_cut"
    cp "$ubi_dir"/bin/* "$firmware"/fw/fw_printenv "$firmware"/fw/fw_setenv "$root/bin/"
    cp "$ubi_dir"/lib/ld-linux-armhf.so.3 "$root/lib/"
    cp "$ubi_dir"/lib/libc.so.6 "$root/lib/arm-linux-gnueabihf/"
    for lib in libubootenv.so.0 libz.so.1; do
        cp -L "/usr/lib/arm-linux-gnueabihf/$lib" "$root/lib/arm-linux-gnueabihf/"
    done
    cp "$nandsim" "$firmware"/modules/*.ko "$root/lib/modules/"
    cp "$ubi_dir"/modules/*.ko "$root/lib/modules/ubi/"
    echo "$ubi_module_order" > "$root/lib/modules/ubi/order"
    chmod 755 "$root/init" "$root"/bin/*
}
pack_root() {  # pack_root DIR: DIR.initrd
    (cd "$1" && find . | cpio -o -H newc --quiet | gzip -1) > "$1.initrd"
}
pack() {  # pack IMAGE DESCRIPTION
    "${image_pack[@]}" -o "$1" "$2" >/dev/null
}
md5() { md5sum | cut -d' ' -f1; }
padded_md5() {  # padded_md5 FILE SIZE: FILE then erased bytes up to SIZE
    { cat "$1"; erased $(($2 - $(stat -c %s "$1"))); } | md5
}
env_image() {  # env_image FILE VAR=VALUE...: a redundant environment copy
    local out=$1
    shift
    printf '%s\n' bootcmd=true "$@" > "$out.txt"
    mkenvimage -r -s 0x2000 -o "$out" "$out.txt"
}

# ---- NOR factory ----------------------------------------------------------------
# nor_factory DIR UBINIZE_CFG: both banks as the board leaves the factory:
# the environment (image_slot=a, its older copy marked obsolete), the raw
# partition erased, UBI's partition holding ubinize's image of the
# configuration (the rest of it erased); bank 1 unused.
nor_factory() {
    local dir=$1
    mkdir -p "$dir"
    truncate -s $nor_bank "$dir/bank1.bin"
    { erased $((nor_ubi + nor_ubi_size)); } > "$dir/bank0.bin"
    truncate -s $nor_bank "$dir/bank0.bin"
    env_image "$dir/env.bin" image_slot=a upgrade_available=0 bootcount=0 bootlimit=3
    cp "$dir/env.bin" "$dir/env-old.bin"
    printf '\000' | dd of="$dir/env-old.bin" bs=1 seek=4 conv=notrunc status=none
    dd if="$dir/env.bin" of="$dir/bank0.bin" conv=notrunc status=none
    dd if="$dir/env-old.bin" of="$dir/bank0.bin" bs=64k seek=$nor_erase oflag=seek_bytes conv=notrunc status=none
    ubinize -o "$dir/ubi.img" -p $nor_erase -m 1 "$2"
    [ "$(stat -c %s "$dir/ubi.img")" -le $nor_ubi_size ] || { echo "$dir: UBI image too large" >&2; return 1; }
    dd if="$dir/ubi.img" of="$dir/bank0.bin" bs=64k seek=$nor_ubi oflag=seek_bytes conv=notrunc status=none
}

# ---- a boot -------------------------------------------------------------------------
# boot DIR NAME INITRD ARGS... : one qemu run, its serial lines in DIR/NAME/
# (console, report). NAND boots have no flash files; NOR boots run on
# DIR/bank0.bin and DIR/bank1.bin. Environment:
#   CUT="FILE PATTERN COUNT DELAY"  kill qemu (the power cut) DELAY seconds
#                                   after FILE (report or console) holds
#                                   COUNT lines matching PATTERN
#   THROTTLE=N                      bank 0 takes N writes a second (qemu's
#                                   I/O throttling; the flash model writes
#                                   its file once per erase and per
#                                   write-buffer program), so that a cut
#                                   lands inside the write it aims at
# Its status: 0 when qemu ended with the status the boot expects (0 when the
# board ended the run itself, 128 + 9 after the power cut), else 1.
boot() {
    local dir=$1 name=$2 initrd=$3 out="$1/$2" status=0 start=$SECONDS pid flash=() watch seen expected=0
    shift 3
    mkdir -p "$out"
    if [ -f "$dir/bank0.bin" ]; then
        flash=(-drive "if=pflash,format=raw,file=$dir/bank0.bin${THROTTLE:+,throttling.iops-write=$THROTTLE}"
               -drive "if=pflash,format=raw,file=$dir/bank1.bin")
    fi
    qemu-system-arm -M vexpress-a9 -m 256 -smp 1 -kernel "$kernel" -dtb "$dtb" -initrd "$initrd" \
        -append "console=ttyAMA0 rdinit=/init cryptomgr.notests $*" "${flash[@]}" \
        -display none -monitor none -audiodev none,id=noaudio -no-reboot \
        -serial "file:$out/console.log" -serial "file:$out/report.txt" \
        -serial "file:$out/ama2.bin" -serial "file:$out/ama3.bin" </dev/null >"$out/qemu.log" 2>&1 &
    pid=$!
    # shellcheck disable=SC2086
    set -- ${CUT:-}
    while kill -0 $pid 2>/dev/null; do
        if [ $((SECONDS - start)) -gt 400 ]; then
            echo "$out: no end after 400 s" >&2
            kill -KILL $pid 2>/dev/null || true
            break
        fi
        if [ $# -eq 4 ]; then
            watch=$out/report.txt
            [ "$1" = console ] && watch=$out/console.log
            seen=$(grep -c -- "$2" "$watch" 2>/dev/null) || true
            if [ "${seen:-0}" -ge "$3" ]; then
                sleep "$4"
                kill -KILL $pid 2>/dev/null || true
                echo "$* ($(tr -d '\r' < "$out/console.log" | grep -v '^\s*$' | tail -n 1))" > "$out/cut"
                expected=$((128 + 9))
                break
            fi
        fi
        sleep 0.02
    done
    wait $pid 2>/dev/null || status=$?
    echo "$out: qemu ran $((SECONDS - start)) s (exit $status${CUT:+, cut: $(cat "$out/cut" 2>/dev/null || echo none)})"
    tr -d '\r' < "$out/report.txt" > "$out/report"
    tr -d '\r' < "$out/console.log" > "$out/console"
    [ "$status" = "$expected" ] || { echo "$out: qemu's exit status $status, not $expected" >&2; return 1; }
}

# ---- checks -------------------------------------------------------------------------
line() { sed -n "s|^$2 ||p" "$1/report" | head -n 1; }      # line RUN KEY: the rest of the first "KEY ..." line
vol() {  # vol RUN TAG NAME FIELD: a field of a volume's state line
    line "$1" "$2 vol:$3" | awk -v f="$4" '{ for (i = 1; i < NF; i++) if ($i == f) { print $(i + 1); exit } }'
}
values() { sed -n "s/^$2 value //p" "$1/report" | tr '\n' ' '; }
# ec_not_lower RUN1 TAG1 RUN2 TAG2: every erase block's counter in RUN2's
# state no lower than in RUN1's; bad blocks stay bad; every good block of
# RUN2 holds an EC header (no erased or broken header)
ec_not_lower() {
    awk -v a="$(line "$1" "$2 pebs")" -v b="$(line "$3" "$4 pebs")" 'BEGIN {
        n = split(a, x, " "); m = split(b, y, " ")
        if (n == 0 || n != m) exit 1
        for (i = 1; i <= n; i++) {
            split(x[i], p, ":"); split(y[i], q, ":")
            if (p[2] == "bad" || q[2] == "bad") { if (p[2] != q[2]) exit 1; continue }
            if (q[2] !~ /^[0-9]+$/) exit 1
            if (p[2] ~ /^[0-9]+$/ && q[2] + 0 < p[2] + 0) exit 1
        }
    }'
}
ec_grew() {  # ec_grew RUN1 TAG1 RUN2 TAG2: some erase counter went up
    awk -v a="$(line "$1" "$2 pebs")" -v b="$(line "$3" "$4 pebs")" 'BEGIN {
        n = split(a, x, " "); split(b, y, " ")
        for (i = 1; i <= n; i++) { split(x[i], p, ":"); split(y[i], q, ":"); if (q[2] + 0 > p[2] + 0) exit 0 }
        exit 1
    }'
}
# figures RUN TAG: UBI's max_ec, then the highest and the mean erase counter
# of the EC headers
figures() {
    awk -v max="$(line "$1" "$2 max_ec" | cut -d' ' -f1)" -v a="$(line "$1" "$2 pebs")" 'BEGIN {
        n = split(a, x, " ")
        for (i = 1; i <= n; i++) {
            split(x[i], p, ":")
            if (p[2] ~ /^[0-9]+$/) { c++; s += p[2]; if (p[2] + 0 > m) m = p[2] + 0 }
        }
        if (max != "" && c) printf "%d %d %.3f\n", max, m, s / c
    }'
}
figures_not_lower() {  # max_ec, and the headers' highest and mean counter, of RUN2's state no lower than RUN1's
    local a b
    a=$(figures "$1" "$2") b=$(figures "$3" "$4")
    echo "  erase counters (max_ec, highest, mean): $1 $2: $a; $3 $4: $b"
    awk -v a="$a" -v b="$b" 'BEGIN {
        if (split(a, x, " ") != 3 || split(b, y, " ") != 3) exit 1
        exit !(y[1] >= x[1] && y[2] >= x[2] && y[3] >= x[3])
    }'
}
same_line() { [ -n "$(line "$1" "$2 $3")" ] && [ "$(line "$1" "$2 $3")" = "$(line "$4" "$5 $3")" ]; }
climbing() {  # climbing "VALUES": progress values within 10..100, climbing, ending 100 -1
    local prev=0 v
    [[ "$1" == *' 100 -1 ' ]] || return 1
    for v in ${1% -1 }; do
        [ "$v" -ge 10 ] && [ "$v" -le 100 ] && [ "$v" -ge "$prev" ] || return 1
        prev=$v
    done
}
# refused RUN LINE: LINE is the console's one refusal line (every "error of
# flash: " or "error of image: " line), and the update failed
refused() {
    [ "$(grep '^error of \(flash\|image\): ' "$1/console")" = "$2" ] && grep -qx 'error of pf_image_updat ' "$1/console"
}
# volume_line RUN TAG NAME DATA: the console line of the update of volume
# NAME (as the state TAG saw it) with the file DATA
volume_line() {
    local id type reserved leb
    id=$(vol "$1" "$2" "$3" id) type=$(vol "$1" "$2" "$3" type)
    reserved=$(vol "$1" "$2" "$3" reserved) leb=$(vol "$1" "$2" "$3" leb)
    printf 'UBI volume ubi0_%s "%s" (%s, %s logical erase blocks of 0x%x): replaced by 0x%x bytes ' \
        "$id" "$3" "$type" "$reserved" "$leb" "$(stat -c %s "$4")"
}
setup_ok() { check "$1: the board set up its flash and UBI" test "$(line "$1" setup)" = 1; }

# ---- (1) two volumes written ---------------------------------------------------------
volume() {
    local d=volume r=volume/1
    mkdir -p $d
    make_root $d/root
    head -c $((1 * MiB)) /dev/urandom > $d/root/fixture/vol-a.bin
    head -c $((300 * KiB)) /dev/urandom > $d/root/fixture/vol-s.bin
    head -c $((512 * KiB)) /dev/urandom > $d/root/fixture/vol-keep.bin
    # not a whole number of erase blocks, nor of pages
    head -c $((5 * MiB / 2 + 1000)) /dev/urandom > $d/a-new.bin
    head -c $((700 * KiB + 3)) /dev/urandom > $d/s-new.bin
    printf 'flash  /dev/ubi0_0  offset=0x0  file=%s\nflash  /dev/ubi0_1  offset=0x0  file=%s\n' \
        $work/$d/a-new.bin $work/$d/s-new.bin > $d/image.txt
    pack $d/root/image.bin $d/image.txt
    cp $d/a-new.bin $d/s-new.bin $d/root/fixture/
    pack_root $d/root
    local steps=state:before,update:u1,state:after
    [ $control = 0 ] || steps=state:before,control:c1:0:/fixture/a-new.bin,control:c2:1:/fixture/s-new.bin,state:after,off
    boot $d 1 $d/root.initrd board=nand nand_badblocks=5 ubi_vols=a:3MiB,s:1MiB:static,keep:512KiB steps=$steps

    setup_ok $r
    check "$r: before: UBI attached beside the factory-bad block 5" bash -c "[[ ' $(line $r 'before pebs')' == *' 5:bad '* ]]"
    check "$r: before: volume a holds its old data" \
        test "$(vol $r before a md5)" = "$(padded_md5 $d/root/fixture/vol-a.bin "$(vol $r before a bytes)")"
    if [ $control = 0 ]; then
        check "$r: the update succeeded, progress climbing" climbing "$(values $r u1)"
        check "$r: console: nothing refused" bash -c "! grep -q '^error of' $r/console"
        check "$r: console: volume a's update" grep -qxF "$(volume_line $r before a $d/a-new.bin)" $r/console
        check "$r: console: volume s's update" grep -qxF "$(volume_line $r before s $d/s-new.bin)" $r/console
        restart_checks $r "u1 eof"
    else
        check "$r: the stand-in wrote both volumes" test "$(line $r 'c1 status')/$(line $r 'c2 status')" = 0/0
    fi
    check "$r: volume a (dynamic) reads back the data, then erased bytes" \
        test "$(vol $r after a md5)" = "$(padded_md5 $d/a-new.bin "$(vol $r after a bytes)")"
    check "$r: volume s (static) reads back exactly the data" test "$(vol $r after s md5)" = "$(md5 < $d/s-new.bin)"
    check "$r: volume s holds the data's length" test "$(vol $r after s bytes)" = "$(stat -c %s $d/s-new.bin)"
    check "$r: volume keep untouched" \
        test "$(vol $r after keep md5)" = "$(padded_md5 $d/root/fixture/vol-keep.bin "$(vol $r after keep bytes)")"
    for v in a s keep; do
        check "$r: volume $v: no update marker, not corrupted" test "$(vol $r after $v upd)/$(vol $r after $v corrupted)" = 0/0
    done
    check "$r: no erase counter lower than before, every good block with its EC header" ec_not_lower $r before $r after
    check "$r: erase counters went up where blocks were erased" ec_grew $r before $r after
    check "$r: max_ec and mean_ec not lower than before" figures_not_lower $r before $r after
    check "$r: the raw partition untouched (erased)" test "$(line $r 'after raw')" = "$(erased $((8 * 128 * KiB)) | md5)"
}

# ---- (2) a raw write aimed at UBI's partition ----------------------------------------
raw_refused() {
    local d=raw_refused r1=raw_refused/1 r2=raw_refused/2
    mkdir -p $d
    make_root $d/root
    head -c $((3 * MiB / 2)) /dev/urandom > $d/sys.bin
    head -c $((700 * KiB)) /dev/urandom > $d/data.bin
    cat > $d/ubinize.cfg <<EOF
[sys]
mode=ubi
vol_id=0
vol_type=dynamic
vol_name=sys
vol_size=2MiB
image=$work/$d/sys.bin
[data]
mode=ubi
vol_id=1
vol_type=static
vol_name=data
image=$work/$d/data.bin
EOF
    nor_factory $d $d/ubinize.cfg
    head -c $((512 * KiB)) /dev/urandom > $d/raw.bin
    printf 'flash  /dev/mtd2  offset=0x0  file=%s\nflash  /dev/mtd3  offset=0x0  file=%s\n' $work/$d/raw.bin $work/$d/raw.bin \
        > $d/image.txt
    pack $d/root/image.bin $d/image.txt
    pack_root $d/root
    if [ $control = 0 ]; then
        boot $d 1 $d/root.initrd board=nor $nor_parts steps=state:before,update:u1,state:after
    else
        boot $d 1 $d/root.initrd board=nor $nor_parts steps=state:before,state:after,off
    fi
    boot $d 2 $d/root.initrd board=nor $nor_parts steps=state:again,off

    setup_ok $r1
    check "$r1: before: volume sys holds its data" \
        test "$(vol $r1 before sys md5)" = "$(padded_md5 $d/sys.bin "$(vol $r1 before sys bytes)")"
    check "$r1: before: volume data holds its data" test "$(vol $r1 before data md5)" = "$(md5 < $d/data.bin)"
    if [ $control = 0 ]; then
        check "$r1: the outcome -2 and no progress" test "$(values $r1 u1)" = "-2 "
        check "$r1: console: the refusal of UBI's partition" refused $r1 \
            "error of flash: /dev/mtd3 is MTD device 3, attached to UBI as ubi0: its erase blocks are UBI's, an image writes its volumes (/dev/ubi0_N) "
        restart_checks $r1 "u1 eof"
    fi
    check "$r1: the first block's raw partition untouched (erased)" test "$(line $r1 'after raw')" = "$(erased $MiB | md5)"
    for v in sys data; do
        check "$r1: volume $v unchanged" same_line $r1 before vol:$v $r1 after
    done
    setup_ok $r2
    check "$r2: after the restart: UBI attached" test "$(line $r2 'again attached')" = 1
    for v in sys data; do
        check "$r2: after the restart: volume $v intact" same_line $r1 before vol:$v $r2 again
    done
    check "$r2: after the restart: no erase counter lower, every block with its EC header" ec_not_lower $r1 before $r2 again
    check "$r2: after the restart: max_ec and mean_ec not lower" figures_not_lower $r1 before $r2 again
}

# ---- (3) a volume too small for the data ---------------------------------------------
too_small() {
    local d=too_small r=too_small/1
    mkdir -p $d
    make_root $d/root
    head -c $((800 * KiB)) /dev/urandom > $d/root/fixture/vol-small.bin
    head -c $((256 * KiB)) /dev/urandom > $d/raw.bin
    head -c $((3 * MiB / 2)) /dev/urandom > $d/big.bin
    printf 'flash  /dev/mtd1  offset=0x0  file=%s\nflash  /dev/ubi0_0  offset=0x0  file=%s\n' $work/$d/raw.bin $work/$d/big.bin \
        > $d/image.txt
    pack $d/root/image.bin $d/image.txt
    cp $d/big.bin $d/root/fixture/
    pack_root $d/root
    local steps=state:before,update:u1,state:after
    [ $control = 0 ] || steps=state:before,control:c1:0:/fixture/big.bin,state:after,off
    boot $d 1 $d/root.initrd board=nand ubi_vols=small:1MiB,other:1MiB steps=$steps

    setup_ok $r
    check "$r: the data is larger than the volume" test "$(stat -c %s $d/big.bin)" -gt "$(vol $r before small bytes)"
    if [ $control = 0 ]; then
        check "$r: the outcome -2 and no progress" test "$(values $r u1)" = "-2 "
        local reserved leb
        reserved=$(vol $r before small reserved) leb=$(vol $r before small leb)
        check "$r: console: the refusal of the volume" refused $r "$(printf 'error of flash: /dev/ubi0_0 is UBI volume ubi0_0 "small" of 0x%x bytes (%s logical erase blocks of 0x%x): 0x%x bytes of data do not fit ' \
            $((reserved * leb)) "$reserved" "$leb" "$(stat -c %s $d/big.bin)")"
        restart_checks $r "u1 eof"
    else
        check "$r: the stand-in refused" test "$(line $r 'c1 status')" != 0
    fi
    check "$r: the first block's raw partition untouched (erased)" test "$(line $r 'after raw')" = "$(erased $((8 * 128 * KiB)) | md5)"
    check "$r: volume small unchanged" same_line $r before vol:small $r after
    check "$r: volume small holds its old data" \
        test "$(vol $r after small md5)" = "$(padded_md5 $d/root/fixture/vol-small.bin "$(vol $r after small bytes)")"
    check "$r: volume other unchanged" same_line $r before vol:other $r after
    check "$r: every erase block as before (counters, volumes)" same_line $r before pebs $r after
}

# ---- (4) slots on two volumes ----------------------------------------------------------
# slot_checks RUN_BEFORE RUN_CUT RUN_AFTER B_DATA A_DATA: the state at the cut and after
slot_checks() {
    local rb=$1 rc=$2 ra=$3 b=$4 a=$5
    check "$rc: the cut: slot b's volume has its update marker" test "$(vol $rc cut b upd)" = 1
    check "$rc: the cut: reads of slot b's volume refused" test "$(vol $rc cut b md5)" = unreadable
    check "$rc: the cut: slot a's volume (booted) intact" same_line $rb before vol:a $rc cut
    check "$rc: the cut: slot a's volume holds A" \
        test "$(vol $rc cut a md5)" = "$(padded_md5 "$a" "$(vol $rc cut a bytes)")"
    check "$rc: the cut: the environment unchanged" test "$(line $rc 'cut env')" = "bootcount=0 image_slot=a upgrade_available=0 "
    check "$rc: the cut: no erase counter lower than before" ec_not_lower $rb before $rc cut
    check "$ra: after: slot b's volume holds B" test "$(vol $ra after b md5)" = "$(padded_md5 "$b" "$(vol $ra after b bytes)")"
    check "$ra: after: slot b's volume: no update marker, not corrupted" \
        test "$(vol $ra after b upd)/$(vol $ra after b corrupted)" = 0/0
    check "$ra: after: slot a's volume intact" same_line $rb before vol:a $ra after
    check "$ra: after: no erase counter lower than at the cut" ec_not_lower $rc cut $ra after
    check "$ra: after: max_ec and mean_ec not lower than before" figures_not_lower $rb before $ra after
    if [ $control = 0 ]; then
        check "$ra: console: slot b written" \
            grep -q '^slots: /dev/ubi0_0 written to /dev/ubi0_1 (pair system, slot b)' $ra/console
        check "$ra: console: volume b's update" grep -qxF "$(volume_line $rb before b "$b")" $ra/console
        check "$ra: after: the environment switched to b on trial" \
            test "$(line $ra 'after env')" = "bootcount=0 image_slot=b upgrade_available=1 "
        restart_checks $ra "u2 eof"
    else
        check "$ra: after: the environment unchanged (the stand-in switches nothing)" \
            test "$(line $ra 'after env')" = "bootcount=0 image_slot=a upgrade_available=0 "
    fi
}
slot_root() {  # slot_root DIR ENV_CONFIG_LINES: the root with slots.conf, B's image and the stand-in's data
    local d=$1
    make_root $d/root
    printf '%s\n' "$2" > $d/root/etc/fw_env.config
    printf '[bootloader]\nenv_config = /etc/fw_env.config\n[pair.system]\na = /dev/ubi0_0\nb = /dev/ubi0_1\n' \
        > $d/root/etc/image_updater/slots.conf
    head -c $((3 * MiB / 2)) /dev/urandom > $d/A.bin
    head -c $((MiB / 2)) /dev/urandom > $d/old-B.bin
    head -c $((7 * MiB / 4)) /dev/urandom > $d/B.bin
    printf 'flash  /dev/ubi0_0  offset=0x0  file=%s\n' $work/$d/B.bin > $d/image.txt
    pack $d/root/image.bin $d/image.txt
    cp $d/B.bin $d/root/fixture/
}

slots_nand() {
    local d=slots_nand r=slots_nand/1
    mkdir -p $d
    slot_root $d "$(printf '/dev/ubi0_2 0x0 0x2000\n/dev/ubi0_3 0x0 0x2000')"
    cp $d/A.bin $d/root/fixture/vol-a.bin
    cp $d/old-B.bin $d/root/fixture/vol-b.bin
    env_image $d/root/fixture/env.bin image_slot=a upgrade_available=0 bootcount=0 bootlimit=3
    pack_root $d/root
    local steps=state:before,update:u1:/dev/ubi0_1,reattach:r1,state:cut,update:u2,state:after
    [ $control = 0 ] ||
        steps=state:before,control:c1:1:/fixture/B.bin:3,reattach:r1,state:cut,control:c2:1:/fixture/B.bin,state:after,off
    # the updater is killed by cut_point right after its first write to
    # volume b (slot b) returned: inside the volume's update, wherever the
    # progress values have got to on their way through the starter script
    boot $d 1 $d/root.initrd board=nand image_slot=a ubi_vols=a:2MiB,b:2MiB,env:8KiB,env2:8KiB steps=$steps

    setup_ok $r
    check "$r: before: the environment on slot a" test "$(line $r 'before env')" = "bootcount=0 image_slot=a upgrade_available=0 "
    if [ $control = 0 ]; then
        check "$r: the updater was killed right after its first write to volume b" \
            grep -qx 'cut-killed killed /dev/ubi0_1 0' $r/report
        check "$r: the killed update sent no outcome" bash -c "! grep -q '^u1 value -' $r/report"
        check "$r: the second update succeeded, progress climbing" climbing "$(values $r u2)"
    else
        check "$r: the stand-in was killed after the third erase block" test "$(line $r 'c1 killed after')" = 3
        check "$r: the stand-in's second write succeeded" test "$(line $r 'c2 status')" = 0
    fi
    check "$r: UBI detached and attached again" test "$(line $r 'r1 detach')/$(line $r 'r1 attach')" = 0/0
    slot_checks $r $r $r $d/B.bin $d/A.bin
}

slots_nor() {
    local d=slots_nor r1=slots_nor/1 r2=slots_nor/2
    mkdir -p $d
    slot_root $d "$(printf '/dev/mtd0 0x0 0x2000 0x40000 1\n/dev/mtd1 0x0 0x2000 0x40000 1')"
    pack_root $d/root
    cat > $d/ubinize.cfg <<EOF
[a]
mode=ubi
vol_id=0
vol_type=dynamic
vol_name=a
vol_size=2MiB
image=$work/$d/A.bin
[b]
mode=ubi
vol_id=1
vol_type=dynamic
vol_name=b
vol_size=2MiB
image=$work/$d/old-B.bin
EOF
    nor_factory $d $d/ubinize.cfg
    if [ $control = 0 ]; then
        THROTTLE=50 CUT="report ^u1\\svalue\\s[0-9] 2 0" \
            boot $d 1 $d/root.initrd board=nor $nor_parts image_slot=a steps=state:before,update:u1
        boot $d 2 $d/root.initrd board=nor $nor_parts image_slot=a steps=state:cut,update:u2,state:after
    else
        THROTTLE=50 CUT="report ^c1\\sfed\\s 3 0" \
            boot $d 1 $d/root.initrd board=nor $nor_parts image_slot=a steps=state:before,control:c1:1:/fixture/B.bin
        boot $d 2 $d/root.initrd board=nor $nor_parts image_slot=a \
            steps=state:cut,control:c2:1:/fixture/B.bin,state:after,off
    fi

    setup_ok $r1
    check "$r1: before: the environment on slot a" test "$(line $r1 'before env')" = "bootcount=0 image_slot=a upgrade_available=0 "
    check "$r1: qemu was killed during the volume update" test -f $r1/cut
    if [ $control = 0 ]; then
        check "$r1: no outcome before the cut" bash -c "! grep -q '^u1 value -' $r1/report"
        check "$r2: the update after the restart succeeded, progress climbing" climbing "$(values $r2 u2)"
    else
        check "$r2: the stand-in's write after the restart succeeded" test "$(line $r2 'c2 status')" = 0
    fi
    setup_ok $r2
    slot_checks $r1 $r2 $r2 $d/B.bin $d/A.bin
}

# ---- (5) power cuts in a file-set install on UBIFS -----------------------------------
# Every path of the flash file system the install touches, with its old and
# new contents (absent: "-"), and the cuts: COUNT lines matching PATTERN on
# the console, then DELAY seconds.
ubifs_powercut() {
    local d=ubifs_powercut n f old new cut k
    # the new file's folder is one level deep: the updater makes the last
    # missing folder of a path, not its parents
    mkdir -p $d/tree/{etc,conf,lib,opt} $d/new
    make_root $d/root
    head -c $((96 * KiB)) /dev/urandom > $d/tree/lib/module-1.bin
    head -c $((96 * KiB)) /dev/urandom > $d/tree/lib/module-2.bin
    head -c $((96 * KiB)) /dev/urandom > $d/new/module-1.bin
    head -c $((96 * KiB)) /dev/urandom > $d/new/module-2.bin
    printf 'Welcome to the device.\n' > $d/tree/etc/motd
    printf 'brightness = 3\n' > $d/tree/conf/panel.conf
    printf 'obsolete module\n' > $d/tree/old.bin
    printf 'kept\n' > $d/tree/keep
    printf 'optional packages\n' > $d/tree/opt/README
    printf '[block_0_attribute]\nblock_0_version = 3\nblock_0_path = /dev/mtd0\n\n' > $d/tree/image_version.ini
    printf '[block_0_attribute]\nblock_0_version = 2\nblock_0_path = /dev/mtd0\n\n' > $d/tree/image_version.ini.bak
    printf '[block_0_attribute]\nblock_0_version = 4\nblock_0_path = /dev/mtd0\n\n' > $d/new/image_version.ini
    cat > $d/image.txt <<EOF
files  system
  write   /mnt/mtd/lib/module-1.bin        file=$work/$d/new/module-1.bin
  write   /mnt/mtd/etc/motd                text=Welcome! Firmware 2.0 is installed on this device.
  write   /mnt/mtd/lib/module-2.bin        file=$work/$d/new/module-2.bin
  write   /mnt/mtd/opt/plugins/remote.conf text=port = 7000
  remove  /mnt/mtd/old.bin
  write   /mnt/mtd/conf/panel.conf         text=brightness = 5
  write   /mnt/mtd/image_version.ini       file=$work/$d/new/image_version.ini
  nothing /mnt/mtd/keep
EOF
    pack $d/root/image.bin $d/image.txt
    printf 'Welcome! Firmware 2.0 is installed on this device.' > $d/new/motd
    printf 'port = 7000' > $d/new/remote.conf
    printf 'brightness = 5' > $d/new/panel.conf
    # path, old digest, new digest
    digest() { if [ -f "$1" ]; then md5 < "$1"; else echo absent; fi; }
    {
        for f in lib/module-1.bin:module-1.bin etc/motd:motd lib/module-2.bin:module-2.bin \
                 opt/plugins/remote.conf:remote.conf old.bin:- conf/panel.conf:panel.conf \
                 image_version.ini:image_version.ini image_version.ini.bak:- keep:keep opt/README:keep; do
            new=absent
            [ "${f#*:}" = - ] || new=$(digest "$d/new/${f#*:}")
            [ "${f#*:}" = keep ] && new=$(digest "$d/tree/${f%%:*}")
            echo "${f%%:*} $(digest "$d/tree/${f%%:*}") $new"
        done
    } > $d/paths
    cut -d' ' -f1 $d/paths > $d/root/fixture/files.list
    pack_root $d/root
    mkfs.ubifs -m 8 -e $nor_leb -c 44 -r $d/tree -o $d/ubifs.img
    cat > $d/ubinize.cfg <<EOF
[data]
mode=ubi
vol_id=0
vol_type=dynamic
vol_name=data
vol_flags=autoresize
image=$work/$d/ubifs.img
EOF
    nor_factory $d $d/ubinize.cfg

    local args=(board=nor $nor_parts ubifs=data)
    n=1
    # Bank 0 takes 10 writes a second in a cut boot: a 96 KiB file's install
    # takes some 3 s, a small file's some 0.5 s.
    for cut in "want\\sto\\s/mnt/mtd/lib/module-1.bin 1 0.5" "want\\sto\\s/mnt/mtd/lib/module-2.bin 1 0" \
               "want\\sto\\s/mnt/mtd/conf/panel.conf 1 0"; do
        THROTTLE=10 CUT="console $cut" boot $d $n $d/root.initrd "${args[@]}" steps=state:boot$n,update:u$n
        n=$((n + 1))
    done
    boot $d $n $d/root.initrd "${args[@]}" steps=state:boot$n,update:u$n,state:after
    boot $d $((n + 1)) $d/root.initrd "${args[@]}" steps=state:final,off

    # each path old or new; nothing but those and .new leftovers
    old_or_new() {  # old_or_new RUN TAG
        local path o w got
        while read -r path o w; do
            got=$(line "$1" "$2 file:$path")
            [ "$got" = "$o" ] || [ "$got" = "$w" ] || { echo "  $path: $got" >&2; return 1; }
        done < $d/paths
    }
    all_new() {  # all_new RUN TAG
        local path o w
        while read -r path o w; do
            [ "$(line "$1" "$2 file:$path")" = "$w" ] || { echo "  $path not new" >&2; return 1; }
        done < $d/paths
    }
    only_known() {  # only_known RUN TAG [.new allowed]
        local p
        for p in $(line "$1" "$2 tree"); do
            p=${p#./}
            case " . etc conf lib opt opt/plugins $(cut -d' ' -f1 $d/paths | tr '\n' ' ') " in *" $p "*) continue ;; esac
            [ -n "${3:-}" ] && [[ $p == *.new ]] && continue
            echo "  unexpected $p" >&2
            return 1
        done
    }
    for k in $(seq 1 $n); do
        local r=$d/$k
        setup_ok $r
        check "$r: UBIFS mounted" bash -c "! grep -q 'mount ubifs failed' $r/report"
        check "$r: every file old or new, the version record whole" old_or_new $r boot$k
        check "$r: no file but those and .new leftovers" only_known $r boot$k new
        if [ $k -lt $n ]; then
            check "$r: qemu was killed during the install ($(cut -d' ' -f2 $r/cut 2>/dev/null))" test -f $r/cut
            check "$r: the cut came before the install's last entry" bash -c "! grep -q '^==4==' $r/console"
            check "$r: no outcome before the cut" bash -c "! grep -q '^u$k value' $r/report"
        fi
    done
    local r=$d/$n
    check "$r: the update succeeded" test "$(values $r u$n)" = "-1 "
    check "$r: every file new, the backup gone" all_new $r after
    restart_checks $r "u$n eof"
    r=$d/$((n + 1))
    check "$r: after the updater's restart: every file new" all_new $r final
    check "$r: after the updater's restart: nothing else" only_known $r final
}

# One scenario, in a shell of its own: a step that fails (its status) stops
# it and fails it as much as a failed check does.
run_scenario() {
    trap 'echo "FAIL  '"$1"': a step failed (status $?): $BASH_COMMAND (functions: ${FUNCNAME[*]})"' EXIT
    "$1"
    trap - EXIT
    [ "$failures" = 0 ]
}

# The scenarios side by side, each on its own flash, each waited for by its
# process id.
declare -A pids
for s in "${scenarios[@]}"; do
    run_scenario "$s" > "$s.log" 2>&1 &
    pids[$s]=$!
done
status=0
for s in "${scenarios[@]}"; do
    st=0
    board_wait "$s" "${pids[$s]}" || st=$?
    echo "=== $s"
    cat "$s.log"
    if [ "$st" != 0 ] || grep -q '^FAIL' "$s.log" || ! grep -q '^ok' "$s.log"; then
        echo "$s: FAILED (status $st)"
        status=1
        for r in "$s"/*/; do
            [ -f "$r/report" ] || continue
            echo "--- ${r%/}: report"; cat "$r/report"
            echo "--- ${r%/}: console (the updater's errors and slots lines, UBI's and UBIFS's messages)"
            grep -a '^error of\|^slots:\|ubi0\|UBIFS' "$r/console" | tail -n 40
        done
    fi
done
echo "UBI board scenarios$([ $control = 1 ] && echo ' (control: ubiupdatevol as the writer)') (${scenarios[*]}): $((SECONDS - started)) s"
[ $status = 0 ] && echo "UBI board tests passed"
exit $status
