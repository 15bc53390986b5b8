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
#
# Each boot is one qemu run on the scenario's flash files; the host leaves
# the boot's plan in the data partition (tests/arm/slots/init) and reads the
# guest's report on ttyAMA1. A power cut kills qemu; the next boot starts it
# again on the same files.
#   trial      (a) the update writes slot b while a runs; the restart boots b
#              on trial, --mark-good ends the trial, the next restart boots b
#   powercut   (b) cuts in the slot write (the first erase, and data going
#              into the first, a middle and the last erase block) and in the
#              environment write (the erase of the copy written, then its new
#              data before the old copy is marked obsolete): every restart
#              boots a with the old environment; then the update succeeds
#              and b boots on trial
#   fallback   (c) slot b on trial never confirms: after bootlimit boots the
#              board is back on a with the trial cleared
#   noslots    (d) no slots.conf: slot a itself is written, as the image says,
#              the environment stays, and the restart boots what was written
#   unloadable a slot whose FIT image does not load: the other slot boots
#
#   run.sh UPDATER SCENARIO... -- IMAGE_PACK_COMMAND...
#
# Each scenario runs in the background with its output in SCENARIO.log; a
# step of it that fails (set -e: a dd, mkenvimage, a boot whose qemu did not
# end as planned) ends it at once, naming the step. The test fails when a
# scenario's status is not 0: a step failed, or one of its checks.
# KEEP_SYSTEM_TEST=1 keeps the work folder.
set -euo pipefail

usage="usage: $0 UPDATER SCENARIO... -- IMAGE_PACK_COMMAND..."
[ $# -ge 3 ] || { echo "$usage" >&2; exit 2; }
updater=$(realpath "$1")
shift
scenarios=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do scenarios+=("$1"); shift; done
[ "${1:-}" = -- ] || { echo "$usage" >&2; exit 2; }
shift
image_pack=("$@")
[ -x "$updater" ] && [ ${#scenarios[@]} -gt 0 ] && [ ${#image_pack[@]} -gt 0 ] || { echo "$usage" >&2; exit 2; }
for s in "${scenarios[@]}"; do
    case $s in
        trial | powercut | fallback | noslots | unloadable) ;;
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
    dtc:device-tree-compiler cpio:cpio || exit 1
board_fetch || exit 1
firmware=$("$repo/scripts/build-board-firmware.sh" | tail -n 1)
[ -f "$firmware/.complete" ] || { echo "no board firmware" >&2; exit 1; }

work=$(mktemp -d /tmp/arm-slots.XXXXXX)
if [ "${KEEP_SYSTEM_TEST:-0}" = 1 ]; then
    echo "work folder: $work"
else
    trap 'rm -rf "$work"' EXIT
fi
cd "$work"
started=$SECONDS

MiB=$((1024 * 1024))
erase=$((256 * 1024))
bank=$((64 * MiB))
slot_b=$((32 * MiB))          # in bank 0
data=$((256 * 1024))          # in bank 1
env1=$((bank - 2 * erase))    # in bank 1
env2=$((bank - erase))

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
build_slot() {  # build_slot NAME [IMAGE]: NAME.itb
    local root="$work/root-$1"
    mkdir -p "$root"/{bin,dev,proc,sys,tmp,mnt,lib/modules,lib/arm-linux-gnueabihf,etc/image_updater}
    cp "$busybox" "$root/bin/busybox"
    cp "$firmware"/modules/*.ko "$root/lib/modules/"
    cp "$firmware"/fw/fw_printenv "$firmware"/fw/fw_setenv "$root/bin/"
    # fw_printenv's libraries, from the machine's armhf multiarch packages.
    local lib
    for lib in libubootenv.so.0 libz.so.1 libc.so.6; do
        cp -L "/usr/lib/arm-linux-gnueabihf/$lib" "$root/lib/arm-linux-gnueabihf/"
    done
    cp -L /lib/ld-linux-armhf.so.3 "$root/lib/"
    cp "$updater" "$root/bin/image_updater"
    cp "$repo/scripts/image-update" "$root/bin/image-update"
    cp "$here/init" "$root/init"
    printf '%s\n' "$1" > "$root/build"
    printf '/dev/mtd4 0x0 0x2000 0x40000 1\n/dev/mtd5 0x0 0x2000 0x40000 1\n' > "$root/etc/fw_env.config"
    printf '[bootloader]\nenv_config = /etc/fw_env.config\n[pair.system]\na = /dev/mtd0\nb = /dev/mtd1\n' \
        > "$root/etc/image_updater/slots.conf"
    [ -n "${2:-}" ] && cp "$2" "$root/image.bin"
    chmod 755 "$root/init" "$root/bin/busybox" "$root/bin/image_updater" "$root/bin/image-update" \
        "$root/bin/fw_printenv" "$root/bin/fw_setenv"
    (cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) > "$work/$1.initrd"
    its "$work/$1.initrd" > "$work/$1.its"
    mkimage -f "$work/$1.its" "$work/$1.itb" >/dev/null
}
build_slot B
printf 'flash  /dev/mtd0  offset=0x0  file=%s\n' "$work/B.itb" > image.txt
"${image_pack[@]}" -o image.bin image.txt >/dev/null
build_slot A image.bin
mkimage -A arm -T script -C none -d "$repo/packaging/u-boot/boot.cmd" boot.scr >/dev/null
size_b=$(stat -c %s B.itb)
blocks_b=$(( (size_b + erase - 1) / erase ))
echo "slot images: A $(stat -c %s A.itb) bytes, B $size_b bytes ($blocks_b erase blocks)"

# ---- flash files ------------------------------------------------------------------
put() {  # put FILE OFFSET SOURCE
    dd if="$3" of="$1" bs=64k seek="$2" oflag=seek_bytes conv=notrunc status=none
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
    mkenvimage -r -s 0x2000 -o "$dir/env.bin" "$dir/env.txt"
    put "$dir/bank1.bin" $env1 "$dir/env.bin"
    # The second copy: an older one, marked obsolete (its flag byte 0), as a
    # board has it after its first save.
    cp "$dir/env.bin" "$dir/env-old.bin"
    printf '\000' | dd of="$dir/env-old.bin" bs=1 seek=4 conv=notrunc status=none
    put "$dir/bank1.bin" $env2 "$dir/env-old.bin"
}

# ---- a boot -----------------------------------------------------------------------
# boot DIR NAME PLAN [CUT]: one qemu run on DIR's banks, its serial lines in
# DIR/NAME/ (console, report). CUT kills qemu (the power cut) as soon as the
# watched flash changes: "slot-erase N" (erase block N of slot b erased or
# written), "slot-data N" (new data in erase block N of slot b),
# "env-erase" and "env-data" (the same for the second environment copy, the
# one the next write goes to while the first is the active one). Fails
# unless qemu ended as planned: by itself with status 0 (the board's restart
# ends it), or killed by the cut (DIR/NAME/cut written).
boot() {
    local dir=$1 name=$2 plan=$3 cut=${4:-} out="$1/$2" status=0 start=$SECONDS pid expected=0
    local opt0= opt1= file= off=0 len=0
    mkdir -p "$out"
    { printf '%s' "$plan"; erased 64; } | head -c 64 > "$out/plan"
    put "$dir/bank1.bin" $data "$out/plan"
    # A boot that is cut writes its flash slowly (qemu's I/O throttling; the
    # flash model writes its file once per erase and per write-buffer
    # program), so that polling the bank's file sees a write begin well
    # before it ends.
    case $cut in
        slot-*) file=$dir/bank0.bin off=$((slot_b + ${cut#slot-* } * erase)) len=$erase
                opt0=,throttling.iops-write=50 ;;
        env-*) file=$dir/bank1.bin off=$env2 len=$erase opt1=,throttling.iops-write=4 ;;
    esac
    [ -z "$file" ] || dd if="$file" bs=64k skip=$off count=$len iflag=skip_bytes,count_bytes status=none > "$out/before"
    qemu-system-arm -M vexpress-a9 -m 1024 -smp 1 -kernel "$firmware/u-boot" \
        -drive "if=pflash,format=raw,file=$dir/bank0.bin$opt0" -drive "if=pflash,format=raw,file=$dir/bank1.bin$opt1" \
        -display none -monitor none -audiodev none,id=noaudio -no-reboot \
        -serial "file:$out/console.log" -serial "file:$out/report.txt" \
        -serial "file:$out/ama2.bin" -serial "file:$out/ama3.bin" </dev/null >"$out/qemu.log" 2>&1 &
    pid=$!
    while kill -0 $pid 2>/dev/null; do
        if [ $((SECONDS - start)) -gt 600 ]; then
            echo "$dir/$name: no end after 600 s" >&2
            kill -KILL $pid 2>/dev/null || true
            break
        fi
        if [ -n "$file" ]; then
            dd if="$file" bs=64k skip=$off count=$len iflag=skip_bytes,count_bytes status=none > "$out/now"
            if ! cmp -s "$out/now" "$out/before" &&
                { [ "${cut%%-data*}" = "$cut" ] || ! erased $len | cmp -s - "$out/now"; }; then
                # qemu may have ended by itself just now: its status tells
                kill -KILL $pid 2>/dev/null || true
                echo "$cut" > "$out/cut"
                expected=$((128 + 9))
                break
            fi
        fi
        sleep 0.02
    done
    wait $pid 2>/dev/null || status=$?
    echo "$dir/$name: qemu ran $((SECONDS - start)) s (exit $status${cut:+, cut at $cut})"
    tr -d '\r' < "$out/report.txt" > "$out/report"
    tr -d '\r' < "$out/console.log" > "$out/console"
    [ "$status" = "$expected" ] ||
        { echo "$dir/$name: qemu's exit status $status, not $expected" >&2; return 1; }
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
slot_b_md5() { dd if="$1/bank0.bin" bs=64k skip=$slot_b count=$size_b iflag=skip_bytes,count_bytes status=none | md5sum | cut -d' ' -f1; }
b_md5=$(md5sum < B.itb | cut -d' ' -f1)

# (a) the update on trial, confirmed
trial() {
    local d=trial
    factory $d A
    boot $d 1 update
    booted $d/1 A a image_slot=a upgrade_available=0
    check "$d/1: the update succeeded" has $d/1 '^value -1$'
    check "$d/1: console: slot b written" grep -q '^slots: /dev/mtd0 written to /dev/mtd1 (pair system, slot b)' $d/1/console
    env_has $d/1 env-after image_slot=b upgrade_available=1 bootcount=0
    check "$d/1: slot b holds build B" test "$(slot_b_md5 $d)" = "$b_md5"
    restart_checks $d/1
    boot $d 2 mark-good
    booted $d/2 B b image_slot=b upgrade_available=1 bootcount=1
    check "$d/2: --mark-good succeeded" test "$(value $d/2 mark-good)" = 0
    env_has $d/2 env-after image_slot=b upgrade_available=0 bootcount=0
    boot $d 3 idle
    booted $d/3 B b image_slot=b upgrade_available=0 bootcount=0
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
        if [ "${cut#env-}" != "$cut" ]; then
            check "$d/$n: slot b was written before the environment" test "$(slot_b_md5 $d)" = "$b_md5"
        else
            check "$d/$n: slot b was not completely written" test "$(slot_b_md5 $d)" != "$b_md5"
        fi
        n=$((n + 1))
    done
    boot $d $n update
    booted $d/$n A a image_slot=a upgrade_available=0
    check "$d/$n: the next update succeeded" has $d/$n '^value -1$'
    check "$d/$n: slot b holds build B" test "$(slot_b_md5 $d)" = "$b_md5"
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
    boot $d 4 idle
    booted $d/4 A a image_slot=a upgrade_available=0 bootcount=0
}

# (d) no slots.conf: the image is applied as written, nothing of the slots
noslots() {
    local d=noslots
    factory $d A
    boot $d 1 update-noslots
    booted $d/1 A a image_slot=a upgrade_available=0
    check "$d/1: the update succeeded" has $d/1 '^value -1$'
    check "$d/1: console: nothing of the slots" bash -c "! grep -q '^slots:\|error of slots' $d/1/console"
    check "$d/1: the environment unchanged" test "$(value $d/1 env-after)" = "$(value $d/1 env)"
    check "$d/1: console: the run's log" grep -q '^open  ok !main' $d/1/console
    restart_checks $d/1
    check "$d/1: slot a holds build B" \
        test "$(head -c "$size_b" $d/bank0.bin | md5sum | cut -d' ' -f1)" = "$b_md5"
    boot $d 2 idle
    booted $d/2 B a image_slot=a upgrade_available=0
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
    echo "slot board scenarios failed: ${failed[*]}"
    exit 1
fi
echo "slot board tests passed"
