#!/usr/bin/env bash
# Full-system test: the static ARM updater runs as the device's updater on an
# emulated Versatile Express board (qemu-system-arm -M vexpress-a9), with
# Debian's armmp kernel, a busybox initramfs and real kernel drivers:
#   - MTD: nandsim, two partitions of 64 erase blocks (128 KiB blocks, 2 KiB
#     pages), /dev/mtd0 and /dev/mtd1;
#   - ttyAMA0 is the console (a host file), ttyAMA1 carries the guest
#     starter's report, ttyAMA2 and ttyAMA3 (the panel ports) are host files;
#   - the kernel restart ends qemu (-no-reboot).
# The guest's init plays the starter: it makes the FIFO, starts the updater,
# records the values it reads, then hashes the partitions and lists the
# flash file system before the updater restarts the board.
#
#   run.sh UPDATER IMAGE_PACK_COMMAND...
#
# The kernel and busybox packages are fetched with apt-get download (the
# kernel through the linux-image-armmp:armhf metapackage) and kept in the
# cache. KEEP_SYSTEM_TEST=1 keeps the work folder.
set -euo pipefail

updater=$(realpath "$1")
shift
image_pack=("$@")
[ -x "$updater" ] && [ ${#image_pack[@]} -gt 0 ] || { echo "usage: $0 UPDATER IMAGE_PACK_COMMAND..." >&2; exit 2; }

here=$(cd "$(dirname "$0")" && pwd)
if [ -n "${UPDATER_CACHE_DIR:-}" ]; then
    cache="$UPDATER_CACHE_DIR"
elif mkdir -p /var/cache/image-updater 2>/dev/null && [ -w /var/cache/image-updater ]; then
    cache=/var/cache/image-updater
else
    cache="${XDG_CACHE_HOME:-$HOME/.cache}/image-updater"
fi

# ---- the board's software, from Debian's armhf packages ---------------------
kernel_pkg=$(apt-cache depends linux-image-armmp:armhf 2>/dev/null |
             sed -n 's/^ *Depends: \(linux-image-[^ ]*\)/\1/p' | head -n 1)
kernel_pkg=${kernel_pkg%:armhf}
[ -n "$kernel_pkg" ] || { echo "linux-image-armmp:armhf unknown to apt (armhf architecture added?)" >&2; exit 1; }
kver=${kernel_pkg#linux-image-}
busybox_ver=$(apt-cache policy busybox-static:armhf | sed -n 's/^ *Candidate: //p')
# Only the four files the board needs are kept.
board="$cache/arm-board-$kver-busybox-${busybox_ver//[:+~]/_}"
if [ ! -f "$board/.complete" ]; then
    echo "fetching $kernel_pkg:armhf and busybox-static:armhf into $board"
    rm -rf "$board"
    mkdir -p "$board/debs"
    chmod 755 "$board" "$board/debs"
    (cd "$board/debs" && apt-get download -q "$kernel_pkg:armhf" "busybox-static:armhf" 2>&1 |
         grep -v '^W: Download is performed unsandboxed' || true)
    dpkg -x "$board"/debs/linux-image-*.deb "$board/x"
    dpkg -x "$board"/debs/busybox-static_*.deb "$board/x"
    cp "$board/x/boot/vmlinuz-$kver" "$board/vmlinuz"
    cp "$board/x/usr/lib/linux-image-$kver/vexpress-v2p-ca9.dtb" "$board/vexpress-v2p-ca9.dtb"
    find "$board/x/lib/modules/$kver" -name 'nandsim.ko' -exec cp {} "$board/nandsim.ko" \;
    cp "$board/x/bin/busybox" "$board/busybox"
    rm -rf "$board/debs" "$board/x"
    for f in vmlinuz vexpress-v2p-ca9.dtb nandsim.ko busybox; do
        [ -f "$board/$f" ] || { echo "missing from the packages: $f" >&2; exit 1; }
    done
    touch "$board/.complete"
fi
kernel="$board/vmlinuz"
dtb="$board/vexpress-v2p-ca9.dtb"
nandsim="$board/nandsim.ko"
busybox="$board/busybox"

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
"${image_pack[@]}" -o image.bin image.txt >/dev/null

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
chmod 755 "$root/init" "$root/bin/busybox" "$root/bin/image_updater"
(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) > initrd.gz

# ---- the run -----------------------------------------------------------------
start=$SECONDS
status=0
timeout 300 qemu-system-arm -M vexpress-a9 -m 256 -smp 1 \
    -kernel "$kernel" -dtb "$dtb" -initrd initrd.gz \
    -append "console=ttyAMA0 rdinit=/init cryptomgr.notests" \
    -display none -monitor none -audiodev none,id=noaudio -no-reboot \
    -serial file:console.log -serial file:report.txt -serial file:ama2.bin -serial file:ama3.bin \
    </dev/null >qemu.log 2>&1 || status=$?
echo "qemu ran $((SECONDS - start)) s (exit $status)"

# ---- the checks --------------------------------------------------------------
failures=0
check() {  # check DESCRIPTION COMMAND...
    local what=$1
    shift
    if "$@"; then
        echo "ok    $what"
    else
        echo "FAIL  $what"
        failures=$((failures + 1))
    fi
}
tr -d '\r' < report.txt > report
tr -d '\r' < console.log > console

expected_md5() {  # expected_md5 DATA OFFSET: the partition after the update
    { head -c "$2" /dev/zero | tr '\0' '\377'
      cat "$1"
      head -c $((part - $2 - $(stat -c %s "$1"))) /dev/zero | tr '\0' '\377'; } | md5sum | cut -d' ' -f1
}
report_value() { sed -n "s|^$1 ||p" report | head -n 1; }
frames() { printf '66010067%.0s' $(seq 100); }

values=$(sed -n 's/^value *//p' report | tr '\n' ' ')
echo "values: $values"
check "the starter saw progress, then the outcome -1" bash -c "[[ '$values' == [0-9]*' -1 ' ]]"
check "progress values climb within 10..100" bash -c '
    prev=0; for v in '"${values% -1 }"'; do [ "$v" -ge 10 ] && [ "$v" -le 100 ] && [ "$v" -ge "$prev" ] || exit 1; prev=$v; done'
check "the channel closed after the outcome" grep -qx 'eof' report
check "mtd0 holds the image's data, erased flash after it" \
    test "$(report_value mtd0)" = "$(expected_md5 mtd0.bin 0)"
check "mtd1 holds the image's data at its offset" \
    test "$(report_value mtd1)" = "$(expected_md5 mtd1.bin $mtd1_offset)"
check "a new file in a new folder" test "$(report_value file:conf/motd)" = "$(printf 'installed on the board' | md5sum | cut -d' ' -f1)"
check "an overwritten file" test "$(report_value file:app.conf)" = "$(printf 'mode=new' | md5sum | cut -d' ' -f1)"
check "a removed file" test "$(report_value file:old.bin)" = "absent"
check "a file left alone" test "$(report_value file:keep)" = "$(printf 'kept' | md5sum | cut -d' ' -f1)"
check "the version record restored from its backup" \
    test "$(report_value file:image_version.ini)" = "$(printf '[block_0_attribute]\nblock_0_version = 3\n' | md5sum | cut -d' ' -f1)"
check "the backup is gone" test "$(report_value file:image_version.ini.bak)" = "absent"
check "console: the page cache drop was accepted" bash -c "! grep -q 'error of free mem' console"
check "console: the run's log" grep -q '^open  ok !main' console
check "console: the restart phase" grep -q '^do uart reboot after 15s \.\.\.\.\.\.$' console
check "console: ten reboot passes" test "$(grep -c '^do uart reboot $' console)" = 10
check "console: no panel port failed" bash -c "! grep -q 'reboot error' console"
check "ttyAMA2: 100 reboot frames" test "$(od -An -v -tx1 ama2.bin | tr -d ' \n')" = "$(frames)"
check "ttyAMA3: 100 reboot frames" test "$(od -An -v -tx1 ama3.bin | tr -d ' \n')" = "$(frames)"
check "the kernel restarted the board" grep -q 'reboot: Restarting system' console

if [ "$failures" -ne 0 ]; then
    echo "--- guest report"; cat report
    echo "--- console (last 60 lines)"; tail -n 60 console
    echo "--- qemu"; cat qemu.log
    echo "$failures check(s) failed"
    exit 1
fi
echo "full-system test passed"
