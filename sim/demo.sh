#!/usr/bin/env bash
# Applies a sample image to the simulated device and shows what happened:
# the progress bar, the partitions written, the files installed, the frames
# the front panel received, and the restart.
#
#   sim/demo.sh [BUILD_DIR]        (make demo)
#
# Pauses are shortened 20 times (PAUSE_SCALE), but none below the 50 ms a
# panel frame gets on the device, so the run takes about 15 seconds.
set -euo pipefail

build=$(realpath "${1:-build}")
bin="$build"
sim="$build/sim"
tools="$build/tools"
for f in "$bin/image_updater" "$sim/updater_sandbox" "$sim/flash_sim" "$sim/panel_sim" "$sim/starter" \
         "$sim/libpause_log.so" "$tools/image_pack"; do
    [ -x "$f" ] || [ -f "$f" ] || { echo "demo: $f is missing; run 'make build' first" >&2; exit 1; }
done

work=$(mktemp -d /tmp/updater-demo.XXXXXX)
flash_pid=""
panel_pid=""
cleanup() {
    [ -n "$panel_pid" ] && kill "$panel_pid" 2>/dev/null && wait "$panel_pid" 2>/dev/null || true
    [ -n "$flash_pid" ] && kill "$flash_pid" 2>/dev/null && wait "$flash_pid" 2>/dev/null || true
    mountpoint -q "$work/flash" 2>/dev/null && umount -l "$work/flash" || true
    rm -rf "$work"
}
trap cleanup EXIT

wait_for() {  # wait_for FILE WHAT
    for _ in $(seq 500); do [ -e "$1" ] && return 0; sleep 0.01; done
    echo "demo: $2 did not start" >&2
    exit 1
}

section() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

# --- the sample image ---------------------------------------------------------
head -c 196608 /dev/urandom > "$work/kernel.bin"   # three 64 KiB erase blocks
head -c 100000 /dev/urandom > "$work/rootfs.bin"   # one erase block and a remainder
cat > "$work/sample.txt" <<'EOF'
flash  /dev/mtd0  offset=0x0      file=kernel.bin
files  settings
  write   /mnt/mtd/etc/motd    text=updated by image_updater
  write   /mnt/mtd/app/version text=2.0
  remove  /mnt/mtd/old.bin
skip   bootloader
flash  /dev/mtd1  offset=0x10000  file=rootfs.bin
EOF
section "Sample image"
"$tools/image_pack" -o "$work/image.bin" "$work/sample.txt"
"$tools/image_pack" --inspect "$work/image.bin"

# --- the simulated device -----------------------------------------------------
"$sim/flash_sim" "$work/flash" --part mtd0:512K:64K --part mtd1:256K:64K >"$work/flash_sim.log" 2>&1 &
flash_pid=$!
wait_for "$work/flash/control" "flash_sim"
mkdir -p "$work/panel"
"$sim/panel_sim" --dir "$work/panel" --port 2 --port 3 >"$work/panel_sim.log" 2>&1 &
panel_pid=$!
wait_for "$work/panel/ready" "panel_sim"
tty2=$(awk '$1 == 2 { print $2 }' "$work/panel/ports")
tty3=$(awk '$1 == 3 { print $2 }' "$work/panel/ports")

mkdir -p "$work/fixture"
printf 'obsolete\n' > "$work/fixture/old.bin"
printf '[block_0_attribute]\nblock_0_version = 1\nblock_0_path = /dev/mtd0\n' > "$work/fixture/image_version.ini.bak"

# --- the run ------------------------------------------------------------------
section "Update (the starter's view)"
set +e
"$sim/starter" --fifo "$work/progress.fifo" --values "$work/values" -- \
    "$sim/updater_sandbox" --console "$work/console.log" --output "$work/output.log" \
        --pause-log "$work/pauses.log" --pause-scale 20 --env PAUSE_FLOOR_US=50000 \
        --mtd-fixture "$work/fixture" --mnt-out "$work/mnt" \
        --dev "mtd0=$work/flash/mtd0" --dev "mtd1=$work/flash/mtd1" \
        --dev "ttyAMA2=$tty2" --dev "ttyAMA3=$tty3" \
        --bind "$work" --ro-bind "$build" --timeout 120 -- \
        "$bin/image_updater" "$work/image.bin" "$work/progress.fifo"
outcome=$?
set -e

section "Console log (/dev/console)"
cat "$work/console.log"

section "Progress values on the FIFO"
tr '\n' ' ' < "$work/values"; echo

section "Flash partitions"
stats=$(cat "$work/flash/control")
check_part() {  # check_part NAME DATA OFFSET
    local size; size=$(stat -c %s "$2")
    if cmp -s -n "$size" -i "0:$3" "$2" "$work/flash/$1"; then
        echo "$1: $size bytes at $3 match the image"
    else
        echo "$1: MISMATCH at $3"
    fi
    echo "$stats" | grep "^part $1 " | tr ' ' '\n' | grep -E '^(erases|writes|bytes|fsyncs|bad_bit_writes)=' \
        | tr '\n' ' ' | sed 's/^/  /'; echo
}
check_part mtd0 "$work/kernel.bin" 0
check_part mtd1 "$work/rootfs.bin" 65536

section "Flash file system (/mnt/mtd after the run)"
(cd "$work/mnt/mtd" && find . -mindepth 1 | sort | while read -r f; do
    if [ -f "$f" ]; then printf '%s %s  %s\n' "$(stat -c %a "$f")" "$f" "$(head -c 60 "$f" | tr '\n' ' ')";
    else printf '%s %s/\n' "$(stat -c %a "$f")" "$f"; fi
done)

kill "$panel_pid"; wait "$panel_pid" 2>/dev/null || true; panel_pid=""
section "Front panel"
grep -E '^port [0-9]+ frames' "$work/panel/report"

section "Outcome"
case $outcome in
    0) echo "update succeeded; the device restarted" ;;
    1) echo "update failed; the device restarted" ;;
    *) echo "no outcome (starter exit $outcome)" ;;
esac
echo "pauses requested: $(wc -l < "$work/pauses.log") (shortened 20 times)"
