#!/usr/bin/env bash
# Signs a sample image with a new device key and shows two updates of a
# simulated device that holds the key:
#   1. the signed image, applied: the progress bar, the partitions written,
#      the files installed, the frames the front panel received, the restart;
#   2. a copy of it with one byte of flash data changed, refused before
#      anything is touched: the error line, outcome -2, flash and files as
#      they were, and still the restart.
# It ends with one line per update saying what happened, and exits 1 when an
# update did not go the way it should.
#
#   sim/demo.sh [BUILD_DIR]        (make demo)
#
# Pauses are shortened 20 times (PAUSE_SCALE), but none below the 50 ms a
# panel frame gets on the device, so each update takes about 15 seconds.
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

# --- the device key and the sample image ----------------------------------------
# The secret key stays in $work/keys, which the device never sees; the device
# gets device.pub at /etc/image_updater/ed25519.pub (updater_sandbox --device-key).
mkdir -p "$work/keys" "$work/data"
section "Device key"
"$tools/image_pack" --keygen "$work/keys/device"

head -c 196608 /dev/urandom > "$work/data/kernel.bin"   # three 64 KiB erase blocks
head -c 100000 /dev/urandom > "$work/data/rootfs.bin"   # one erase block and a remainder
cat > "$work/data/sample.txt" <<'EOF'
flash  /dev/mtd0  offset=0x0      file=kernel.bin
files  settings
  write   /mnt/mtd/etc/motd    text=updated by image_updater
  write   /mnt/mtd/app/version text=2.0
  remove  /mnt/mtd/old.bin
skip   bootloader
flash  /dev/mtd1  offset=0x10000  file=rootfs.bin
EOF
section "Sample image, signed with device.key"
"$tools/image_pack" -o "$work/data/image.bin" --sign "$work/keys/device.key" "$work/data/sample.txt"
"$tools/image_pack" --inspect "$work/data/image.bin" --key "$work/keys/device.pub"

# --- the simulated device -------------------------------------------------------
# The flash partitions live through both updates; each update gets a front
# panel of its own, so its frames are counted apart.
"$sim/flash_sim" "$work/flash" --part mtd0:512K:64K --part mtd1:256K:64K >"$work/flash_sim.log" 2>&1 &
flash_pid=$!
wait_for "$work/flash/control" "flash_sim"

mkdir -p "$work/fixture"
printf 'obsolete\n' > "$work/fixture/old.bin"
printf '[block_0_attribute]\nblock_0_version = 1\nblock_0_path = /dev/mtd0\n' > "$work/fixture/image_version.ini.bak"

# run_update RUN IMAGE FIXTURE: one update on the device, everything it leaves
# in $work/RUN (console.log, output.log, values, pauses.log, mnt/, panel/);
# sets $outcome to the starter's exit status.
run_update() {
    local run="$work/$1"
    mkdir -p "$run/panel"
    cp "$2" "$run/image.bin"
    "$sim/panel_sim" --dir "$run/panel" --port 2 --port 3 >"$run/panel_sim.log" 2>&1 &
    panel_pid=$!
    wait_for "$run/panel/ready" "panel_sim"
    local tty2 tty3
    tty2=$(awk '$1 == 2 { print $2 }' "$run/panel/ports")
    tty3=$(awk '$1 == 3 { print $2 }' "$run/panel/ports")
    set +e
    "$sim/starter" --fifo "$run/progress.fifo" --values "$run/values" -- \
        "$sim/updater_sandbox" --console "$run/console.log" --output "$run/output.log" \
            --pause-log "$run/pauses.log" --pause-scale 20 --env PAUSE_FLOOR_US=50000 \
            --device-key "$work/keys/device.pub" \
            --mtd-fixture "$3" --mnt-out "$run/mnt" \
            --dev "mtd0=$work/flash/mtd0" --dev "mtd1=$work/flash/mtd1" \
            --dev "ttyAMA2=$tty2" --dev "ttyAMA3=$tty3" \
            --bind "$run" --ro-bind "$build" --timeout 120 -- \
            "$bin/image_updater" "$run/image.bin" "$run/progress.fifo"
    outcome=$?
    set -e
    kill "$panel_pid"; wait "$panel_pid" 2>/dev/null || true; panel_pid=""
}

check_part() {  # check_part NAME DATA OFFSET: prints and returns whether the data is there
    local size; size=$(stat -c %s "$2")
    local stats; stats=$(cat "$work/flash/control")
    local ok=0
    if cmp -s -n "$size" -i "0:$3" "$2" "$work/flash/$1"; then
        echo "$1: $size bytes at $3 match the signed image"
    else
        echo "$1: MISMATCH at $3"
        ok=1
    fi
    echo "$stats" | grep "^part $1 " | tr ' ' '\n' | grep -E '^(erases|writes|bytes|fsyncs|bad_bit_writes)=' \
        | tr '\n' ' ' | sed 's/^/  /'; echo
    return $ok
}

# Erases and writes on both partitions since the last reset-stats.
flash_changes() {
    grep '^part ' "$work/flash/control" | tr ' ' '\n' | awk -F= '$1 == "erases" || $1 == "writes" { n += $2 } END { print n + 0 }'
}

show_files() {  # show_files DIR
    (cd "$1" && find . -mindepth 1 | sort | while read -r f; do
        if [ -f "$f" ]; then printf '%s %s  %s\n' "$(stat -c %a "$f")" "$f" "$(head -c 60 "$f" | tr '\n' ' ')";
        else printf '%s %s/\n' "$(stat -c %a "$f")" "$f"; fi
    done)
}

show_panel() {  # show_panel RUN
    grep -E '^port [0-9]+ frames' "$work/$1/panel/report"
}

starter_says() {
    case $1 in
        0) echo "update succeeded; the device restarted" ;;
        1) echo "update failed; the device restarted" ;;
        *) echo "no outcome (starter exit $1)" ;;
    esac
}

# --- 1. the signed image, on the device holding the key -------------------------
section "Update 1: signed image, device holds the key (the starter's view)"
run_update signed "$work/data/image.bin" "$work/fixture"
signed_outcome=$outcome

section "Console log (/dev/console)"
cat "$work/signed/console.log"

section "Progress values on the FIFO"
tr '\n' ' ' < "$work/signed/values"; echo

section "Flash partitions"
signed_flash=0
check_part mtd0 "$work/data/kernel.bin" 0 || signed_flash=1
check_part mtd1 "$work/data/rootfs.bin" 65536 || signed_flash=1

section "Flash file system (/mnt/mtd after the run)"
show_files "$work/signed/mnt/mtd"

section "Front panel"
show_panel signed

section "Outcome"
starter_says "$signed_outcome"
echo "pauses requested: $(wc -l < "$work/signed/pauses.log") (shortened 20 times)"

# --- 2. a tampered copy, on the same device -------------------------------------
# One byte inside the flash data of block 0, 4 KiB into its data.
data_offset=$("$tools/image_pack" --inspect "$work/data/image.bin" |
    awk '$1 == "block" && $2 == "0:" { for (i = 1; i < NF; i++) if ($i == "image_offset") print $(i + 1) }')
tamper_at=$((data_offset + 4096))
cp "$work/data/image.bin" "$work/data/tampered.bin"
old_byte=$(od -An -tu1 -j "$tamper_at" -N1 "$work/data/image.bin" | tr -d ' ')
new_byte=$((old_byte ^ 0xff))
printf "\\$(printf '%03o' "$new_byte")" | dd of="$work/data/tampered.bin" bs=1 seek="$tamper_at" conv=notrunc status=none

section "Tampered copy: byte $(printf '0x%x' "$tamper_at") (flash data of block 0) changed from $(printf '0x%02x' "$old_byte") to $(printf '0x%02x' "$new_byte")"
"$tools/image_pack" --inspect "$work/data/tampered.bin" --key "$work/keys/device.pub" | grep '^signature: [a-zA-Z]' || true

# The device as the first update left it: its flash, its files.
echo reset-stats > "$work/flash/control"
section "Update 2: tampered copy, same device (the starter's view)"
run_update tampered "$work/data/tampered.bin" "$work/signed/mnt/mtd"
tampered_outcome=$outcome

section "Standard output (up to the refusal)"
awk '{ if (!done) print; else rest++ } /^error of image: / { done = 1 }
     END { if (rest) printf "... %d more lines: the panel ports opened for the restart\n", rest }' \
    "$work/tampered/output.log"

section "Console log (/dev/console)"
cat "$work/tampered/console.log"

section "Progress values on the FIFO"
tr '\n' ' ' < "$work/tampered/values"; echo

section "Flash partitions (erases and writes during this update: $(flash_changes))"
tampered_flash=0
check_part mtd0 "$work/data/kernel.bin" 0 || tampered_flash=1
check_part mtd1 "$work/data/rootfs.bin" 65536 || tampered_flash=1
[ "$(flash_changes)" = 0 ] || tampered_flash=1

section "Flash file system (/mnt/mtd after the run)"
if diff -r "$work/signed/mnt/mtd" "$work/tampered/mnt/mtd" >/dev/null; then
    tampered_files=0
    echo "unchanged since update 1"
else
    tampered_files=1
    echo "CHANGED since update 1:"
    diff -r "$work/signed/mnt/mtd" "$work/tampered/mnt/mtd" || true
fi

section "Front panel"
show_panel tampered

section "Outcome"
starter_says "$tampered_outcome"

# --- what happened --------------------------------------------------------------
status=0
if [ "$signed_outcome" = 0 ] && [ "$signed_flash" = 0 ]; then
    section "signed image, device holds the key: applied"
else
    section "signed image, device holds the key: NOT APPLIED as it should be (starter exit $signed_outcome)"
    status=1
fi
if [ "$tampered_outcome" = 1 ] && grep -q '^error of image: ' "$work/tampered/output.log" &&
    [ "$tampered_flash" = 0 ] && [ "$tampered_files" = 0 ]; then
    section "tampered copy (one byte of flash data changed): refused"
else
    section "tampered copy (one byte of flash data changed): NOT REFUSED as it should be (starter exit $tampered_outcome)"
    status=1
fi
exit $status
