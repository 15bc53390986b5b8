#!/usr/bin/env bash
# Board tests of redundant slots: the static ARM updater on an emulated
# vexpress-a9 board booted by U-Boot (scripts/build-board-firmware.sh) from
# two CFI NOR banks backed by files, with Debian's armmp kernel and the NOR
# flash modules built for it. Bank 0 holds slot a and slot b (FIT images:
# kernel, device tree, initramfs); bank 1 the boot script (packaging/u-boot/
# boot.cmd), a data partition and, at its top, the redundant environment:
#   mtdparts=40000000.flash:32m(slot-a),32m(slot-b),256k(boot),64768k(data),256k(env),256k(env2)
# Build A's initramfs holds the image: one flash block for /dev/mtd0 (slot a)
# carrying build B's FIT image. slots.conf pairs /dev/mtd0 and /dev/mtd1.
# Build B's holds an image with one flash block for the data partition
# (/dev/mtd3), a member of no pair. Both hold image_mark_good as
# /usr/sbin/image_mark_good, which image-update --mark-good runs.
#
# Each boot is one qemu run on the scenario's flash files; the host leaves
# the boot's plan in the data partition (tests/arm/slots/init) and reads the
# guest's report on ttyAMA1. A power cut kills qemu; the next boot starts it
# again on the same files.
#   trial      (a) the update writes slot b while a runs; in its restart
#              phase (the update lock held) --mark-good confirms nothing (2);
#              the restart boots b on trial, --mark-good ends the trial, the
#              next restart boots b, where --mark-good finds no trial (4) and
#              an image with no block for a pair member leaves the
#              environment as it is
#   powercut   (b) cuts in the slot write (the first erase, and data going
#              into the first, a middle and the last erase block) and in the
#              environment write (the erase of the copy written, then its new
#              data before the old copy is marked obsolete), each checked to
#              land there: every restart boots a with the old environment;
#              then the update succeeds, --mark-good confirms nothing while
#              the updater holds the update lock (2) nor, once the updater
#              is killed, on slot a with b on trial (3), and b boots on trial
#   fallback   (c) slot b on trial never confirms: after bootlimit boots the
#              board is back on a with the trial cleared, where --mark-good
#              finds no trial (4)
#   noslots    (d) no slots.conf: slot a itself is written, as the image says,
#              the environment stays, and the restart boots what was written;
#              --mark-good there has no slots to confirm (5)
#   unloadable a slot whose FIT image does not load: the other slot boots
#   stream     the update as a stream (zstd chunks) fetched with
#              image-update --stream http://...: slot b written while a
#              runs, the environment switched, then b boots
#   stream_cut the power cut while a stream's data goes into the middle
#              erase block of slot b (as powercut's slot-data): the restart
#              boots a with the old environment
#   stream_tampered
#              a stream with a byte of its first chunk flipped: refused
#              with one "error of image" line, slot b and the environment as
#              before; the restart boots a
#
# The streams are served by python3's http.server, bound to the host's
# loopback on a free port, started here and stopped by its process id when
# the script ends; a stream boot's qemu has a user network with restrict=on
# whose one forward, 10.0.2.100:80 in the guest, goes to that port: nothing
# but that loopback connection leaves the emulator.
#
#   run.sh UPDATER MARK_GOOD CUT_POINT SCENARIO... -- IMAGE_PACK_COMMAND...
#
# UPDATER, MARK_GOOD and CUT_POINT: image_updater, image_mark_good and
# cut_point (../cut_point.c, which holds the updater at a cut's step) built
# static for the board.
#
# Each scenario runs in the background with its output in SCENARIO.log; a
# step of it that fails (set -e: a dd, mkenvimage, a boot whose qemu did not
# end as planned, a cut that did not land where meant) ends it at once,
# naming the step. The test fails when a scenario's status is not 0: a step
# failed, or one of its checks. KEEP_SYSTEM_TEST=1 keeps the work folder.
set -euo pipefail

usage="usage: $0 UPDATER MARK_GOOD CUT_POINT SCENARIO... -- IMAGE_PACK_COMMAND..."
[ $# -ge 5 ] || { echo "$usage" >&2; exit 2; }
updater=$(realpath "$1")
mark_good=$(realpath "$2")
cut_point=$(realpath "$3")
shift 3
scenarios=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do scenarios+=("$1"); shift; done
[ "${1:-}" = -- ] || { echo "$usage" >&2; exit 2; }
shift
image_pack=("$@")
[ -x "$updater" ] && [ -x "$mark_good" ] && [ -x "$cut_point" ] && [ ${#scenarios[@]} -gt 0 ] &&
    [ ${#image_pack[@]} -gt 0 ] || { echo "$usage" >&2; exit 2; }
for s in "${scenarios[@]}"; do
    case $s in
        trial | powercut | fallback | noslots | unloadable | stream | stream_cut | stream_tampered) ;;
        *) echo "unknown scenario $s" >&2; exit 2 ;;
    esac
done

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../../.." && pwd)
# shellcheck source=../system/board.sh
. "$here/../system/board.sh"
# shellcheck source=../checks.sh
. "$here/../checks.sh"
# mkimage -f runs dtc for the FIT images.
board_need qemu-system-arm:qemu-system-arm mkimage:u-boot-tools mkenvimage:u-boot-tools \
    dtc:device-tree-compiler fdtput:device-tree-compiler cpio:cpio gzip:gzip python3:python3 || exit 1
board_fetch || exit 1
board_fetch_net || exit 1
firmware=$("$repo/scripts/build-board-firmware.sh" | tail -n 1)
[ -f "$firmware/.complete" ] || { echo "no board firmware" >&2; exit 1; }

work=$(mktemp -d /tmp/arm-slots.XXXXXX)
server=
# the stream server stopped by its process id; the work folder removed
# unless kept
finish() {
    [ -z "$server" ] || { kill "$server" 2>/dev/null; wait "$server" 2>/dev/null; } || true
    [ "${KEEP_SYSTEM_TEST:-0}" = 1 ] || rm -rf "$work"
}
trap finish EXIT
[ "${KEEP_SYSTEM_TEST:-0}" != 1 ] || echo "work folder: $work"
cd "$work"
started=$SECONDS

MiB=$((1024 * 1024))
erase=$((256 * 1024))
bank=$((64 * MiB))
slot_b=$((32 * MiB))          # in bank 0
data=$((256 * 1024))          # in bank 1
env1=$((bank - 2 * erase))    # in bank 1
env2=$((bank - erase))
env_size=$((0x2000))
data_at=$erase                # where build B's image writes in the data partition
# Writes a second to bank 0 while a cut in a slot's data waits to land: one
# write is one write-buffer program (4 KiB: 64 to an erase block, 32 to the
# last one of slot b, see B.itb below), so the host has over 30 s to see the
# first and kill qemu before the block is full.
cut_iops=1

# ---- the two builds -------------------------------------------------------------
its() {  # its INITRD: the FIT source of a slot
    cat <<EOF
/dts-v1/;
/ {
    description = "slot";
    #address-cells = <1>;
    images {
        kernel {
            data = /incbin/("$kernel");
            type = "kernel"; arch = "arm"; os = "linux"; compression = "none";
            load = <0x61000000>; entry = <0x61000000>;
            hash { algo = "crc32"; };
        };
        fdt {
            data = /incbin/("$dtb");
            type = "flat_dt"; arch = "arm"; compression = "none";
            hash { algo = "crc32"; };
        };
        ramdisk {
            data = /incbin/("$1");
            type = "ramdisk"; arch = "arm"; os = "linux"; compression = "none";
            hash { algo = "crc32"; };
        };
    };
    configurations {
        default = "conf";
        conf { kernel = "kernel"; fdt = "fdt"; ramdisk = "ramdisk"; };
    };
};
EOF
}
build_slot() {  # build_slot NAME IMAGE: NAME.itb
    local root="$work/root-$1"
    mkdir -p "$root"/{bin,dev,proc,sys,tmp,mnt,run,usr/sbin,lib/modules/net,lib/arm-linux-gnueabihf,etc/image_updater}
    cp "$busybox" "$root/bin/busybox"
    cp "$firmware"/modules/*.ko "$root/lib/modules/"
    cp "$net_dir"/modules/*.ko "$root/lib/modules/net/"
    # fw_printenv, with which the test reads the environment, and its
    # libraries, from the machine's armhf multiarch packages.
    cp "$firmware"/fw/fw_printenv "$root/bin/"
    local lib
    for lib in libubootenv.so.0 libz.so.1 libc.so.6; do
        cp -L "/usr/lib/arm-linux-gnueabihf/$lib" "$root/lib/arm-linux-gnueabihf/"
    done
    cp -L /lib/ld-linux-armhf.so.3 "$root/lib/"
    cp "$updater" "$root/bin/image_updater"
    cp "$mark_good" "$root/usr/sbin/image_mark_good"
    cp "$cut_point" "$root/bin/cut_point"
    # the updater as a cut boot starts it: held by cut_point at the cut's step
    printf '#!/bin/sh\nexec /bin/cut_point /bin/image_updater "$@"\n' > "$root/bin/image_updater_cut"
    cp "$repo/scripts/image-update" "$root/bin/image-update"
    cp "$here/init" "$root/init"
    printf '%s\n' "$1" > "$root/build"
    printf '/dev/mtd4 0x0 0x2000 0x40000 1\n/dev/mtd5 0x0 0x2000 0x40000 1\n' > "$root/etc/fw_env.config"
    printf '[bootloader]\nenv_config = /etc/fw_env.config\n[pair.system]\na = /dev/mtd0\nb = /dev/mtd1\n' \
        > "$root/etc/image_updater/slots.conf"
    cp "$2" "$root/image.bin"
    chmod 755 "$root/init" "$root/bin/busybox" "$root/bin/image_updater" "$root/bin/image-update" \
        "$root/bin/fw_printenv" "$root/usr/sbin/image_mark_good" "$root/bin/cut_point" "$root/bin/image_updater_cut"
    (cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) > "$work/$1.initrd"
    its "$work/$1.initrd" > "$work/$1.its"
    mkimage -f "$work/$1.its" "$work/$1.itb" >/dev/null
}
# Build B's image: 96 KiB for the data partition, past the plan's erase block.
head -c $((96 * 1024)) "$kernel" > data.payload
printf 'flash  /dev/mtd3  offset=%#x  file=%s\n' $data_at "$work/data.payload" > data.txt
"${image_pack[@]}" -o data.bin data.txt >/dev/null
build_slot B data.bin
# Build B's FIT image padded with zeros (U-Boot reads its header's size) to
# fill half of its last erase block, whatever the kernel's and initramfs's
# sizes: a cut in that block's data has 32 write-buffer programs to land in.
size_b=$(stat -c %s B.itb)
truncate -s $((size_b + ((erase / 2 - size_b % erase) % erase + erase) % erase)) B.itb
printf 'flash  /dev/mtd0  offset=0x0  file=%s\n' "$work/B.itb" > image.txt
"${image_pack[@]}" -o image.bin image.txt >/dev/null
build_slot A image.bin
mkimage -A arm -T script -C none -d "$repo/packaging/u-boot/boot.cmd" boot.scr >/dev/null
size_b=$(stat -c %s B.itb)
blocks_b=$(( (size_b + erase - 1) / erase ))
# slot b as the update leaves it: build B, the rest of its last erase block erased
{ cat B.itb; erased $((blocks_b * erase - size_b)); } > B.slot
echo "slot images: A $(stat -c %s A.itb) bytes, B $size_b bytes ($blocks_b erase blocks)"

# ---- the streams and their server ------------------------------------------------
# The same block as image.bin (build B for /dev/mtd0, which the updater
# writes to the slot not booted) as streams in 64 KiB chunks: served/update
# with zstd chunks, served/plain stored as they are, served/tampered a copy
# of served/update with one byte flipped in the stored bytes of its first
# chunk (past the header, whose length is its bytes 12..15, and the chunk's
# 12-byte head).
port=
for s in "${scenarios[@]}"; do
    [ "${s#stream}" = "$s" ] || port=0
done
if [ -n "$port" ]; then
    mkdir served
    "${image_pack[@]}" -o served/update --stream --zstd 3 image.txt >/dev/null
    "${image_pack[@]}" -o served/plain --stream image.txt >/dev/null
    cp served/update served/tampered
    header_len=$(od -An -tu4 -j 12 -N 4 served/update | tr -d ' ')
    flip=$((header_len + 12 + 100))
    byte=$(od -An -tu1 -j $flip -N 1 served/tampered | tr -d ' ')
    printf "\\$(printf %03o $((byte ^ 0x01)))" | dd of=served/tampered bs=1 seek=$flip conv=notrunc status=none
    cmp -s served/update served/tampered && { echo "served/tampered: no byte flipped" >&2; exit 1; }
    echo "streams: update $(stat -c %s served/update) bytes (zstd), plain $(stat -c %s served/plain) bytes," \
        "header $header_len bytes, tampered at byte $flip"
    python3 -u -m http.server --bind 127.0.0.1 --directory served 0 > server.log 2>&1 &
    server=$!
    t=$SECONDS
    until port=$(sed -n 's/^Serving HTTP on 127\.0\.0\.1 port \([0-9]*\).*/\1/p' server.log) && [ -n "$port" ]; do
        if [ $((SECONDS - t)) -gt 30 ] || ! kill -0 $server 2>/dev/null; then
            echo "the stream server did not start:" >&2
            cat server.log >&2
            exit 1
        fi
        sleep 0.1
    done
    echo "stream server: 127.0.0.1 port $port (pid $server)"
fi

# ---- flash files ------------------------------------------------------------------
put() {  # put FILE OFFSET SOURCE
    dd if="$3" of="$1" bs=64k seek="$2" oflag=seek_bytes conv=notrunc status=none
}
region() {  # region FILE OFFSET LENGTH: LENGTH bytes of FILE from OFFSET
    dd if="$1" bs=64k skip="$2" count="$3" iflag=skip_bytes,count_bytes status=none
}
factory() {  # factory DIR SLOT_B_BUILD ENV_LINES...: both banks as a board leaves the factory
    local dir=$1 b=$2
    shift 2
    mkdir -p "$dir"
    erased $bank > "$dir/bank0.bin"
    cp "$dir/bank0.bin" "$dir/bank1.bin"
    put "$dir/bank0.bin" 0 A.itb
    put "$dir/bank0.bin" $slot_b "$b.itb"
    put "$dir/bank1.bin" 0 boot.scr
    { grep -v '^#' "$repo/packaging/u-boot/env.txt"; printf '%s\n' "$@"; } |
        awk -F= '{ v[$1] = $0; if (!($1 in seen)) { seen[$1] = 1; order[++n] = $1 } }
                 END { for (i = 1; i <= n; i++) print v[order[i]] }' > "$dir/env.txt"
    mkenvimage -r -s $env_size -o "$dir/env.bin" "$dir/env.txt"
    put "$dir/bank1.bin" $env1 "$dir/env.bin"
    # The second copy: an older one, marked obsolete (its flag byte 0), as a
    # board has it after its first save.
    cp "$dir/env.bin" "$dir/env-old.bin"
    printf '\000' | dd of="$dir/env-old.bin" bs=1 seek=4 conv=notrunc status=none
    put "$dir/bank1.bin" $env2 "$dir/env-old.bin"
}

# ---- a boot -----------------------------------------------------------------------
# boot DIR NAME PLAN [CUT]: one qemu run on DIR's banks, its serial lines in
# DIR/NAME/ (console; report, from ttyAMA1, which qemu connects to the FIFOs
# ama1.in and ama1.out). PLAN: the steps of tests/arm/slots/init. Fails
# unless qemu ended as planned: by itself with status 0 (the board's restart
# ends it), or killed by the cut (DIR/NAME/cut written).
#
# CUT is where the power cut lands, in the update of the plan:
#   slot-erase N   erase block N of slot b erased, before its data
#   slot-data N    data going into erase block N of slot b
#   env-erase      the copy of the environment being written (the second)
#                  erased
#   env-data       that copy's new data written, before the other copy is
#                  marked obsolete
# The guest runs the updater under cut_point, which holds it at that step
# and says so on ttyAMA1 ("cut-hold"). For slot-data the host first slows
# bank 0 down to cut_iops writes a second (qemu's I/O throttling, over QMP),
# then answers on ttyAMA1, cut_point lets the write run, and the host kills
# qemu once the first of its data is in the bank's file: writes of the block
# are in flight. The others are killed at the hold: the erase has returned
# (the flash model erases a block at once), or the new copy is written and
# the old one not yet marked. Nothing but the updater's own steps can set a
# cut off: not U-Boot's writes of the environment, not a slow or fast host.
# After the kill, cut_landed checks the flash files show that step.
boot() {
    local dir=$1 name=$2 plan=$3 cut=${4:-} out="$1/$2" status=0 start=$SECONDS pid expected=0
    local at= off=0 qmp_args=() reader qmp_reader= to_guest qmp= net=(-nic none)
    mkdir -p "$out"
    case $cut in
        "") ;;
        "slot-erase "*) off=$((${cut#slot-erase } * erase)) at="erased /dev/mtd1 $off" ;;
        "slot-data "*) off=$((${cut#slot-data } * erase)) at="writing /dev/mtd1 $off" ;;
        env-erase) at="erased /dev/mtd5 0" ;;
        env-data) at="written /dev/mtd5 0" ;;
        *) echo "$out: unknown cut $cut" >&2; return 1 ;;
    esac
    { printf '%s' "$plan${at:+ cut $at}"; erased 64; } | head -c 64 > "$out/plan"
    put "$dir/bank1.bin" $data "$out/plan"
    if [ -n "$cut" ]; then
        region "$dir/bank0.bin" $slot_b $((blocks_b * erase)) > "$out/slot-before"
        region "$dir/bank1.bin" $env1 $((2 * erase)) > "$out/env-before"
    fi
    mkfifo "$out/ama1.in" "$out/ama1.out"
    if [ "${at%% *}" = writing ]; then
        mkfifo "$out/qmp.in" "$out/qmp.out"
        qmp_args=(-qmp "pipe:$out/qmp")
    fi
    # a stream boot's network: the guest's 10.0.2.100:80 forwarded to the
    # stream server, nothing else let out
    case " $plan " in
        *" stream-"*) net=(-nic "user,model=lan9118,restrict=on,guestfwd=tcp:10.0.2.100:80-tcp:127.0.0.1:$port") ;;
    esac
    qemu-system-arm -M vexpress-a9 -m 1024 -smp 1 -kernel "$firmware/u-boot" \
        -drive "if=pflash,format=raw,file=$dir/bank0.bin,id=bank0" \
        -drive "if=pflash,format=raw,file=$dir/bank1.bin,id=bank1" \
        -display none -monitor none "${qmp_args[@]}" "${net[@]}" -audiodev none,id=noaudio -no-reboot \
        -serial "file:$out/console.log" -serial "pipe:$out/ama1" \
        -serial "file:$out/ama2.bin" -serial "file:$out/ama3.bin" </dev/null >"$out/qemu.log" 2>&1 &
    pid=$!
    # qemu holds both FIFOs open for reading and writing: each reader ends
    # when qemu does, and the host's writes never block.
    cat "$out/ama1.out" > "$out/report.txt" &
    reader=$!
    exec {to_guest}<>"$out/ama1.in"
    if [ ${#qmp_args[@]} -gt 0 ]; then
        cat "$out/qmp.out" > "$out/qmp.log" &
        qmp_reader=$!
        exec {qmp}<>"$out/qmp.in"
    fi
    while kill -0 $pid 2>/dev/null; do
        if [ $((SECONDS - start)) -gt 600 ]; then
            echo "$dir/$name: no end after 600 s" >&2
            : > "$out/no-end"
            kill -KILL $pid 2>/dev/null || true
            break
        fi
        if [ -n "$at" ] && grep -q '^cut-hold' "$out/report.txt"; then
            if [ "${at%% *}" = writing ] && ! cut_in_write "$out" $pid $qmp $to_guest $((slot_b + off)) "$dir"; then
                kill -KILL $pid 2>/dev/null || true
                break
            fi
            # qemu may have ended by itself just now: its status tells
            kill -KILL $pid 2>/dev/null || true
            echo "$cut" > "$out/cut"
            expected=$((128 + 9))
            break
        fi
        sleep 0.05
    done
    wait $pid 2>/dev/null || status=$?
    exec {to_guest}>&-
    [ -z "$qmp" ] || exec {qmp}>&-
    fifo_read_out "$out/ama1.out" $reader
    [ -z "$qmp_reader" ] || fifo_read_out "$out/qmp.out" $qmp_reader
    echo "$dir/$name: qemu ran $((SECONDS - start)) s (exit $status${cut:+, cut at $cut})"
    tr -d '\r' < "$out/report.txt" > "$out/report"
    tr -d '\r' < "$out/console.log" > "$out/console"
    [ "$status" = "$expected" ] ||
        { echo "$dir/$name: qemu's exit status $status, not $expected" >&2; return 1; }
    [ -z "$cut" ] || [ -f "$out/cut" ] ||
        { echo "FAIL  $dir/$name: the updater never reached the cut's step ($at)"; return 1; }
    [ -z "$cut" ] || cut_landed "$dir" "$out" "$cut"
}

# fifo_read_out FIFO PID: waits for PID, the reader of FIFO, to end now that
# qemu has: a reader still waiting in its open (qemu never opened the FIFO)
# is let through, and then sees the end.
fifo_read_out() {
    local k fd
    for k in $(seq 100); do
        kill -0 "$2" 2>/dev/null || break
        exec {fd}<>"$1"
        exec {fd}>&-
        sleep 0.1
    done
    wait "$2" 2>/dev/null || true
}

# cut_in_write OUT PID QMP TO_GUEST OFFSET DIR: the slot-data cut, the
# updater held before its write of the erase block at OFFSET of bank 0:
# bank 0 slowed down, the go on ttyAMA1, then a wait until the first of the
# block's data is in the bank's file. Status 1, after a message, when one
# of these fails; qemu is then still running.
cut_in_write() {
    local out=$1 pid=$2 qmp=$3 to_guest=$4 at=$5 dir=$6 t=$SECONDS
    printf '%s\n' '{"execute":"qmp_capabilities"}' \
        "{\"execute\":\"block_set_io_throttle\",\"arguments\":{\"device\":\"bank0\",\"bps\":0,\"bps_rd\":0,\"bps_wr\":0,\"iops\":0,\"iops_rd\":0,\"iops_wr\":$cut_iops}}" >&"$qmp"
    until [ "$(grep -c '"return"' "$out/qmp.log")" = 2 ]; do
        if grep -q '"error"' "$out/qmp.log" || [ $((SECONDS - t)) -gt 60 ] || ! kill -0 "$pid" 2>/dev/null; then
            echo "$out: bank 0 not slowed down over QMP (qmp.log)" >&2
            return 1
        fi
        sleep 0.05
    done
    echo go >&"$to_guest"
    while erased $erase | cmp -s - <(region "$dir/bank0.bin" "$at" $erase); do
        if [ $((SECONDS - t)) -gt 120 ] || ! kill -0 "$pid" 2>/dev/null; then
            echo "$out: no data came into the erase block at $at of bank 0" >&2
            return 1
        fi
        sleep 0.02
    done
}

# ---- checks -------------------------------------------------------------------------
value() { sed -n "s|^$2 ||p" "$1/report" | head -n 1; }
has() { grep -q -- "$2" "$1/report"; }
booted() {  # booted RUN BUILD SLOT ENV...: what the report must say
    local run=$1 build=$2 slot=$3
    shift 3
    check "$run: build $build booted" test "$(value "$run" build)" = "$build"
    check "$run: image_slot=$slot on the command line" test "$(value "$run" cmdline)" = "image_slot=$slot"
    env_has "$run" env "$@"
}
env_has() {  # env_has RUN FIELD VAR=VALUE...: the report's environment line FIELD holds each
    local run=$1 field=$2 v
    shift 2
    for v in "$@"; do
        check "$run: $field: $v" bash -c "[[ ' $(value "$run" "$field")' == *' $v '* ]]"
    done
}
marked() {  # marked RUN K STATUS WORDS: the Kth image-update --mark-good of RUN ended with STATUS, saying WORDS
    check "$1: --mark-good #$2 ended with status $3" test "$(value "$1" "mark-good#$2")" = "$3"
    check "$1: --mark-good #$2 said \"$4\"" said "$1" "mark-good#$2-said" "$4"
}
said() {  # said RUN FIELD WORDS: the report's line FIELD is image_mark_good's, with WORDS in it
    [[ "$(value "$1" "$2")" == "mark-good: "*"$3"* ]]
}
slot_b_md5() { region "$1/bank0.bin" $slot_b "$size_b" | md5sum | cut -d' ' -f1; }
b_md5=$(md5sum < B.itb | cut -d' ' -f1)

same() { cmp -s "$1" "$2"; }
blocks() {  # blocks FILE FIRST [COUNT]: erase blocks of a copy of slot b (to its end)
    region "$1" $(($2 * erase)) $(( ${3:-$((blocks_b - $2))} * erase ))
}
env_vars() {  # env_vars FILE OFFSET: a copy of the environment's variables, one a line; status 1 unless its CRC holds
    local crc
    # gzip's trailer is the CRC-32 of its input, little-endian as U-Boot stores it
    crc=$(region "$1" $(($2 + 5)) $((env_size - 5)) | gzip -c | tail -c 8 | head -c 4 | od -An -tx1 | tr -d ' \n')
    [ "$crc" = "$(region "$1" "$2" 4 | od -An -tx1 | tr -d ' \n')" ] || return 1
    region "$1" $(($2 + 5)) $((env_size - 5)) | tr '\0' '\n' | sed '/^$/,$d'
}
env_holds() {  # env_holds FILE OFFSET VAR=VALUE...: the copy's CRC holds, and it holds each
    local vars v
    vars=$(env_vars "$1" "$2") || return 1
    shift 2
    for v in "$@"; do
        grep -qxF -- "$v" <<<"$vars" || return 1
    done
}
env_flag() { region "$1" $(($2 + 4)) 1 | od -An -tu1 | tr -d ' '; }
partly_written() {  # partly_written BLOCK K LEN: 0 < K < LEN, and BLOCK erased from byte K on
    [ "$2" -gt 0 ] && [ "$2" -lt "$3" ] && cmp -s <(erased $((erase - $2))) <(tail -c +$(($2 + 1)) "$1")
}

# cut_landed DIR RUN CUT: the flash files after RUN's cut show the step CUT
# meant (see boot), against the copies taken before the boot
# (RUN/slot-before, RUN/env-before); status 1 when they do not, which ends
# the scenario: what it checks after a misplaced cut would mislead.
cut_landed() {
    local dir=$1 run=$2 cut=$3 n k len failed=$failures
    region "$dir/bank0.bin" $slot_b $((blocks_b * erase)) > "$run/slot-cut"
    region "$dir/bank1.bin" $env1 $((2 * erase)) > "$run/env-cut"
    case $cut in
    slot-*)
        n=${cut#slot-* }
        [ "$n" = 0 ] || check "$run: the cut: slot b's erase blocks before $n hold build B" \
            same <(blocks B.slot 0 "$n") <(blocks "$run/slot-cut" 0 "$n")
        check "$run: the cut: slot b's erase blocks after $n as before the boot" \
            same <(blocks "$run/slot-before" $((n + 1))) <(blocks "$run/slot-cut" $((n + 1)))
        check "$run: the cut: the environment as before the boot" same "$run/env-before" "$run/env-cut"
        if [ "${cut#slot-erase}" != "$cut" ]; then
            check "$run: the cut: slot b's erase block $n erased" same <(erased $erase) <(blocks "$run/slot-cut" "$n" 1)
        else
            # the block holds build B's data up to byte k, erased flash after it
            len=$((size_b - n * erase))
            [ $len -le $erase ] || len=$erase
            blocks "$run/slot-cut" "$n" 1 > "$run/block-cut"
            k=$({ cmp <(blocks B.slot "$n" 1) "$run/block-cut" || true; } | sed -n 's/.* byte \([0-9]*\),.*/\1/p')
            k=$(( ${k:-$((erase + 1))} - 1 ))
            check "$run: the cut: slot b's erase block $n written up to byte $k of $len, erased after" \
                partly_written "$run/block-cut" $k $len
        fi
        ;;
    env-*)
        check "$run: the cut: slot b holds build B" same B.slot "$run/slot-cut"
        check "$run: the cut: the active copy of the environment as before the boot" \
            same <(region "$run/env-before" 0 $erase) <(region "$run/env-cut" 0 $erase)
        if [ "$cut" = env-erase ]; then
            check "$run: the cut: the copy written erased" same <(erased $erase) <(region "$run/env-cut" $erase $erase)
        else
            check "$run: the cut: the copy written holds the switch, its CRC right" \
                env_holds "$run/env-cut" $erase image_slot=b upgrade_available=1 bootcount=0
            check "$run: the cut: the copy written marked active" test "$(env_flag "$run/env-cut" $erase)" = 1
            check "$run: the cut: the other copy not yet marked obsolete" test "$(env_flag "$run/env-cut" 0)" = 1
        fi
        ;;
    esac
    [ "$failures" = "$failed" ] ||
        { echo "FAIL  $run: the cut did not land at $cut; the scenario ends here"; return 1; }
}

# (a) the update on trial, confirmed
trial() {
    local d=trial
    factory $d A
    boot $d 1 "update mark-good"
    booted $d/1 A a image_slot=a upgrade_available=0
    check "$d/1: the update succeeded" has $d/1 '^value -1$'
    check "$d/1: console: slot b written" grep -q '^slots: /dev/mtd0 written to /dev/mtd1 (pair system, slot b)' $d/1/console
    check "$d/1: slot b holds build B" test "$(slot_b_md5 $d)" = "$b_md5"
    # after the switch, before the restart: the updater holds the update lock
    check "$d/1: console: the update lock taken, nothing said of it" bash -c "! grep -q 'update lock' $d/1/console"
    marked $d/1 1 2 "an update is running: nothing confirmed"
    env_has $d/1 env-after image_slot=b upgrade_available=1 bootcount=0
    restart_checks $d/1
    boot $d 2 mark-good
    booted $d/2 B b image_slot=b upgrade_available=1 bootcount=1
    marked $d/2 1 0 "slot b confirmed"
    env_has $d/2 env-after image_slot=b upgrade_available=0 bootcount=0
    # no trial to end; build B's image writes the data partition only
    boot $d 3 "mark-good update"
    booted $d/3 B b image_slot=b upgrade_available=0 bootcount=0
    marked $d/3 1 4 "no slot on trial: nothing to confirm"
    check "$d/3: the update succeeded" has $d/3 '^value -1$'
    check "$d/3: console: no block went to slot a, the environment stays" \
        grep -q '^slots: no block went to slot a: the bootloader environment stays as it is' $d/3/console
    check "$d/3: the environment unchanged" test "$(value $d/3 env-after)" = "$(value $d/3 env)"
    check "$d/3: the data partition holds build B's data" \
        same data.payload <(region $d/bank1.bin $((data + data_at)) "$(stat -c %s data.payload)")
    restart_checks $d/3
}

# (b) power cuts in the slot write and in the environment write
powercut() {
    local d=powercut n=1 cut
    factory $d A
    for cut in "slot-erase 0" "slot-data 0" "slot-data $((blocks_b / 2))" "slot-data $((blocks_b - 1))" \
               env-erase env-data; do
        boot $d $n update "$cut"
        booted $d/$n A a image_slot=a upgrade_available=0
        check "$d/$n: the power cut came during the update ($cut)" test -f $d/$n/cut
        check "$d/$n: no outcome before the cut" bash -c "! grep -q '^value' $d/$n/report"
        n=$((n + 1))
    done
    # the update after the cuts; in its restart phase (the update lock held)
    # --mark-good confirms nothing, nor once the updater is gone: slot a
    # runs with b on trial
    boot $d $n "update mark-good kill-updater mark-good"
    booted $d/$n A a image_slot=a upgrade_available=0
    check "$d/$n: the next update succeeded" has $d/$n '^value -1$'
    check "$d/$n: slot b holds build B" test "$(slot_b_md5 $d)" = "$b_md5"
    marked $d/$n 1 2 "an update is running: nothing confirmed"
    check "$d/$n: the updater killed" has $d/$n '^killed [0-9]'
    marked $d/$n 2 3 "slot b is on trial, but slot a booted: nothing confirmed"
    env_has $d/$n env-after image_slot=b upgrade_available=1 bootcount=0
    n=$((n + 1))
    boot $d $n idle
    booted $d/$n B b image_slot=b upgrade_available=1 bootcount=1
}

# (c) a slot that never confirms; bootlimit=2
fallback() {
    local d=fallback
    factory $d B image_slot=b upgrade_available=1 bootcount=0 bootlimit=2
    boot $d 1 idle
    booted $d/1 B b image_slot=b upgrade_available=1 bootcount=1
    boot $d 2 idle
    booted $d/2 B b image_slot=b upgrade_available=1 bootcount=2
    boot $d 3 idle
    check "$d/3: console: U-Boot gave up on the trial" grep -q 'Bootlimit (2) exceeded' $d/3/console
    check "$d/3: console: the boot script fell back" grep -q '^falling back to slot a' $d/3/console
    booted $d/3 A a image_slot=a upgrade_available=0 bootcount=0
    boot $d 4 mark-good
    booted $d/4 A a image_slot=a upgrade_available=0 bootcount=0
    marked $d/4 1 4 "no slot on trial: nothing to confirm"
    check "$d/4: the environment unchanged" test "$(value $d/4 env-after)" = "$(value $d/4 env)"
}

# (d) no slots.conf: the image is applied as written, nothing of the slots
noslots() {
    local d=noslots
    factory $d A
    boot $d 1 "noslots update"
    booted $d/1 A a image_slot=a upgrade_available=0
    check "$d/1: the update succeeded" has $d/1 '^value -1$'
    check "$d/1: console: nothing of the slots" bash -c "! grep -q '^slots:\|error of slots' $d/1/console"
    check "$d/1: the environment unchanged" test "$(value $d/1 env-after)" = "$(value $d/1 env)"
    check "$d/1: console: the run's log" grep -q '^open  ok !main' $d/1/console
    restart_checks $d/1
    check "$d/1: slot a holds build B" \
        test "$(head -c "$size_b" $d/bank0.bin | md5sum | cut -d' ' -f1)" = "$b_md5"
    boot $d 2 "noslots mark-good"
    booted $d/2 B a image_slot=a upgrade_available=0
    marked $d/2 1 5 "no slots to confirm"
}

# A slot that does not load (a byte of its kernel changed, so its hash
# fails): the boot script boots the other slot and saves the switch.
unloadable() {
    local d=unloadable pos=$((MiB)) byte
    factory $d A
    byte=$(od -An -tu1 -j "$pos" -N1 $d/bank0.bin | tr -d ' ')
    printf "\\$(printf %03o $((byte ^ 0x10)))" | dd of=$d/bank0.bin bs=1 seek="$pos" conv=notrunc status=none
    boot $d 1 idle
    check "$d/1: console: slot a does not load" grep -q '^slot a does not load' $d/1/console
    check "$d/1: console: the boot script fell back" grep -q '^falling back to slot b' $d/1/console
    booted $d/1 A b image_slot=b upgrade_available=0 bootcount=0
}

# ---- streams ----------------------------------------------------------------------
# served NAME: the stream server's log has the board's GET of NAME, answered 200
served() { grep -q "\"GET /$1 HTTP/1\.[01]\" 200 " server.log; }
# progressed RUN: the starter's progress values: at least one, never going
# down, the last 100
progressed() {
    local values
    values=$(sed -n 's/^starter image-update: progress \([0-9]*\)%$/\1/p' "$1/report")
    [ -n "$values" ] && [ "$(tail -n 1 <<<"$values")" = 100 ] && sort -n -c <<<"$values"
}
slot_b_holds() {  # slot_b_holds DIR FILE: slot b begins with FILE's bytes
    same "$2" <(region "$1/bank0.bin" $slot_b "$(stat -c %s "$2")")
}
streamed() {  # streamed RUN NAME: the boot's network came up and the board fetched NAME
    check "$1: the network came up" has "$1" '^net up$'
    check "$1: the server sent the stream $2" served "$2"
}

# A stream fetched from the host with zstd chunks: slot b written while a
# runs, the environment switched, then b boots on trial.
stream() {
    local d=stream
    # slot b holds build A, as slot a does: what the stream writes there shows
    factory $d A A
    check "$d: slot b holds build A before the update" slot_b_holds $d A.itb
    boot $d 1 stream-update
    booted $d/1 A a image_slot=a upgrade_available=0
    streamed $d/1 update
    check "$d/1: the server sent the stream once" test "$(grep -c '"GET /update ' server.log)" = 1
    check "$d/1: progress values up to 100" progressed $d/1
    check "$d/1: the update succeeded" has $d/1 '^value -1$'
    check "$d/1: console: the stream read from standard input" grep -q '^input image name is - ' $d/1/console
    check "$d/1: console: slot b written" grep -q '^slots: /dev/mtd0 written to /dev/mtd1 (pair system, slot b)' $d/1/console
    check "$d/1: console: no error" bash -c "! grep -q '^error of' $d/1/console"
    check "$d/1: wget ended without an error" bash -c "! grep -q 'wget ended' $d/1/report"
    check "$d/1: slot b holds build B, the rest of its last erase block erased" slot_b_holds $d B.slot
    check "$d/1: slot a untouched" same A.itb <(region $d/bank0.bin 0 "$(stat -c %s A.itb)")
    env_has $d/1 env-after image_slot=b upgrade_available=1 bootcount=0
    restart_checks $d/1
    boot $d 2 idle
    booted $d/2 B b image_slot=b upgrade_available=1 bootcount=1
}

# The power cut while a stream's data goes into slot b's middle erase block
# (stored chunks): the restart boots a with the old environment.
stream_cut() {
    local d=stream_cut
    factory $d A A
    boot $d 1 stream-plain "slot-data $((blocks_b / 2))"
    booted $d/1 A a image_slot=a upgrade_available=0
    streamed $d/1 plain
    check "$d/1: the power cut came during the update" test -f $d/1/cut
    check "$d/1: no outcome before the cut" bash -c "! grep -q '^value' $d/1/report"
    boot $d 2 idle
    booted $d/2 A a image_slot=a upgrade_available=0
    check "$d/2: the environment as before the stream" test "$(value $d/2 env)" = "$(value $d/1 env)"
    check "$d/2: slot b as the cut left it" same $d/1/slot-cut <(region $d/bank0.bin $slot_b $((blocks_b * erase)))
}

# A stream with a byte of its first chunk flipped: refused, nothing written.
stream_tampered() {
    local d=stream_tampered
    factory $d A A
    cp $d/bank0.bin $d/bank0-before.bin
    region $d/bank1.bin $env1 $((2 * erase)) > $d/env-before
    boot $d 1 stream-tampered
    booted $d/1 A a image_slot=a upgrade_available=0
    streamed $d/1 tampered
    check "$d/1: the update failed" has $d/1 '^value -2$'
    check "$d/1: console: one \"error of image\" line" test "$(grep -c '^error of image: ' $d/1/console)" = 1
    check "$d/1: console: chunk 0 does not match its digest" \
        grep -q '^error of image: chunk 0 does not match its digest' $d/1/console
    check "$d/1: bank 0 (slot a, slot b) as before" same $d/bank0-before.bin $d/bank0.bin
    check "$d/1: the environment unchanged" test "$(value $d/1 env-after)" = "$(value $d/1 env)"
    check "$d/1: the environment's flash as before" same $d/env-before <(region $d/bank1.bin $env1 $((2 * erase)))
    restart_checks $d/1
}

# run_scenario NAME: the scenario in a shell of its own (run in the
# background); a failed step ends it through set -e and is named here. Its
# status: 0 when every step ran and every check passed.
run_scenario() {
    trap 'echo "FAIL  '"$1"': a step failed (status $?): $BASH_COMMAND (functions: ${FUNCNAME[*]})"' EXIT
    "$1"
    trap - EXIT
    [ "$failures" = 0 ]
}

# The scenarios side by side, each on its own flash files.
declare -A pids
for s in "${scenarios[@]}"; do
    run_scenario "$s" > "$s.log" 2>&1 &
    pids[$s]=$!
done
failed=()
for s in "${scenarios[@]}"; do
    status=0
    wait "${pids[$s]}" || status=$?
    echo "=== $s"
    cat "$s.log"
    if [ "$status" != 0 ] || grep -q '^FAIL' "$s.log"; then
        failed+=("$s")
        echo "FAIL  $s: the scenario ended with status $status"
        for r in "$s"/*/; do
            [ -d "$r" ] || continue
            echo "--- ${r%/}: report"; cat "$r/report" 2>/dev/null || true
            echo "--- ${r%/}: console (last 40 lines)"; tail -n 40 "$r/console" 2>/dev/null || true
        done
    fi
done
echo "slot board scenarios (${scenarios[*]}): $((SECONDS - started)) s"
if [ ${#failed[@]} -ne 0 ]; then
    # A boot that never ended, last so that a long log does not hide it:
    # its console up to the guest's restart watch, then what the watch
    # showed: the blocked tasks, and the stacks of the user-space tasks
    # (the one that asked for the restart among them) and of any task
    # blocked in the kernel.
    for r in */*/no-end; do
        [ -f "$r" ] || continue
        r=${r%/no-end}
        echo "--- $r never ended: its console"
        awk '/restart-watch/ { watch = 1 }
             !watch { before[++n % 40] = $0; next }
             watch == 1 { for (i = n - 39; i <= n; i++) if (i > 0) print before[i % 40]; watch = 2 }
             /task:/ { task = 1; keep = /state:D/ || /task:(init|sh|reboot|sleep|image_updater|image-update|cat|fw_printenv) / }
             !task || keep
             END { if (!watch) for (i = n - 39; i <= n; i++) if (i > 0) print before[i % 40] }' "$r/console"
    done
    echo "slot board scenarios failed: ${failed[*]}"
    exit 1
fi
echo "slot board tests passed"
