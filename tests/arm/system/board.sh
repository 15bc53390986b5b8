# shellcheck shell=bash
# The emulated board's pieces, for scripts that boot it (sourced by
# tests/arm/system/run.sh, which fetches and boots with it,
# tests/arm/slots/run.sh and bench/arm.sh). Each function returns a status
# other than 0 when one of its steps failed.
#   board_fetch         sets kernel, dtb, nandsim, sd_modules and busybox,
#                       from Debian's armhf packages kept in the cache
#                       (fetched once); sd_modules: the folder of the
#                       modules that mount an ext2 SD card (armmmci and ext4
#                       with what it needs), loaded in the order of
#                       sd_module_order
#   BOARD_SD=DISK       board_boot gives the board DISK (a raw ext2 image) as
#                       its SD card: it outlives the board's restart
#   board_fetch_nandwrite
#                       sets nandwrite_dir: mtd-utils' flash_erase and
#                       nandwrite for armhf (Debian's mtd-utils:armhf) in
#                       NANDWRITE_DIR/bin, the glibc they load (libc6:armhf,
#                       installed by scripts/targets.sh deps) in
#                       NANDWRITE_DIR/lib; kept in the cache
#   board_root ROOT     a root file system with busybox, nandsim, this
#                       folder's init and the fixture files
#   board_boot NAME INITRD KERNEL_ARGS...
#                       one board run, its serial lines in NAME/ (console,
#                       report: ttyAMA0, ttyAMA1, carriage returns removed);
#                       its status is qemu's: 0 when the board ended the run
#                       itself (its restart ends qemu), 124 after 300 s
#   board_wait NAME PID waits for PID, a step started in the background (a
#                       boot beside others); when it ended with a status
#                       other than 0, says so with NAME and returns that
#                       status
#   board_need TOOL:PACKAGE...
#                       fails, naming each missing tool and the Debian
#                       package that has it, unless every TOOL is on PATH
#   board_fetch_net     sets net_dir: the modules of the vexpress-a9
#                       board's Ethernet controller (qemu's lan9118) from
#                       the kernel board_fetch takes, in NET_DIR/modules,
#                       loaded in the order of net_module_order (Debian's
#                       armmp kernel builds its driver, smsc911x, and the
#                       PHY library it needs as modules); kept in the cache
# shellcheck source=../../../scripts/cache.sh
. "$(cd "$(dirname "${BASH_SOURCE[0]}")/../../../scripts" && pwd)/cache.sh"
board_cache() { cache_root; }

# The SD card's driver and its file system (ext2 through ext4), in load order.
sd_module_order="armmmci crc32c_generic crc16 mbcache jbd2 ext4"

# board_download DIR PACKAGE...: apt-get download into DIR; apt's output
# shown without its note that it downloads unsandboxed (as root).
board_download() {
    local out
    out=$(cd "$1" && shift && apt-get download -q "$@" 2>&1) ||
        { printf '%s\n' "$out" >&2; echo "apt-get download ${*:2} failed" >&2; return 1; }
    printf '%s\n' "$out" | grep -v '^W: Download is performed unsandboxed' || true
}

# board_dtb IN OUT: the kernel package's device tree for the board, with
# the clock of the Cortex-A9's private timer (TWD) given. Without it the
# kernel measures that clock against its tick at boot, and on a loaded host
# (qemu's timers run on the host's clock, the guest's CPU when the host
# schedules it) it measured from 63 MHz to over 1 GHz: every sleep of the
# guest then took up to ten times as long, and a boot could outlast the
# tests' wait for it. qemu's TWD counts at 100 MHz (10 ns a tick, no
# prescaler), so the new fixed clock says that.
board_dtb() {
    local in=$1 out=$2 phandle twd
    command -v fdtput >/dev/null && command -v dtc >/dev/null ||
        { echo "board_dtb: dtc and fdtput needed (device-tree-compiler)" >&2; return 1; }
    # a phandle above every one the tree has
    phandle=$(dtc -I dtb -O dts "$in" 2>/dev/null |
              sed -n 's/.*phandle = <\(0x[0-9a-f]*\)>.*/\1/p' | sort -u |
              while read -r p; do echo $((p)); done | sort -n | tail -n 1)
    phandle=$(( ${phandle:-0} + 1 ))
    twd=$(dtc -I dtb -O dts "$in" 2>/dev/null | awk '
        /^\t*[^ \t]+ \{$/ { name = $1; path[depth + 0] = name; depth++; next }
        /^\t*\};$/ { depth--; next }
        /compatible = "arm,cortex-a9-twd-timer"/ {
            p = ""; for (i = 1; i < depth; i++) p = p "/" path[i]; print p }')
    [ -n "$twd" ] || { echo "board_dtb: no arm,cortex-a9-twd-timer in $in" >&2; return 1; }
    cp "$in" "$out" &&
        fdtput -c "$out" /twd-clock &&
        fdtput -t s "$out" /twd-clock compatible fixed-clock &&
        fdtput -t u "$out" /twd-clock '#clock-cells' 0 &&
        fdtput -t u "$out" /twd-clock clock-frequency 100000000 &&
        fdtput -t s "$out" /twd-clock clock-output-names twdclk &&
        fdtput -t u "$out" /twd-clock phandle $phandle &&
        fdtput -t u "$out" "$twd" clocks $phandle
}

board_fetch() {
    local cache kernel_pkg kver busybox_ver board f m
    cache=$(board_cache)
    kernel_pkg=$(apt-cache depends linux-image-armmp:armhf 2>/dev/null |
                 sed -n 's/^ *Depends: \(linux-image-[^ ]*\)/\1/p' | head -n 1) || true
    kernel_pkg=${kernel_pkg%:armhf}
    [ -n "$kernel_pkg" ] || { echo "linux-image-armmp:armhf unknown to apt (armhf architecture added?)" >&2; return 1; }
    kver=${kernel_pkg#linux-image-}
    busybox_ver=$(apt-cache policy busybox-static:armhf 2>/dev/null | sed -n 's/^ *Candidate: //p') || true
    case $busybox_ver in
        "" | "(none)") echo "busybox-static:armhf unknown to apt (armhf architecture added?)" >&2; return 1 ;;
    esac
    board="$cache/arm-board-$kver-busybox-${busybox_ver//[:+~]/_}"
    mkdir -p "$cache" || return 1
    # One fetch at a time: the slots board test (tests/arm/slots) fetches
    # beside this folder's test.
    exec 8>"$board.lock" && flock 8 || { echo "cannot lock $board.lock" >&2; return 1; }
    if [ ! -f "$board/.complete" ] || [ ! -f "$board/modules/ext4.ko" ]; then
        echo "fetching $kernel_pkg:armhf and busybox-static:armhf into $board"
        rm -rf "$board" && mkdir -p "$board/debs" && chmod 755 "$board" "$board/debs" || return 1
        board_download "$board/debs" "$kernel_pkg:armhf" "busybox-static:armhf" || return 1
        dpkg -x "$board"/debs/linux-image-*.deb "$board/x" || return 1
        dpkg -x "$board"/debs/busybox-static_*.deb "$board/x" || return 1
        cp "$board/x/boot/vmlinuz-$kver" "$board/vmlinuz" || return 1
        cp "$board/x/usr/lib/linux-image-$kver/vexpress-v2p-ca9.dtb" "$board/vexpress-v2p-ca9.dtb" || return 1
        # find exits 0 whether or not it found the module: the list below checks
        find "$board/x/lib/modules/$kver" -name 'nandsim.ko' -exec cp {} "$board/nandsim.ko" \; || return 1
        mkdir -p "$board/modules" || return 1
        for m in $sd_module_order; do
            find "$board/x/lib/modules/$kver" -name "$m.ko" -exec cp {} "$board/modules/" \; || return 1
        done
        cp "$board/x/bin/busybox" "$board/busybox" || return 1
        rm -rf "$board/debs" "$board/x" || return 1
        for f in vmlinuz vexpress-v2p-ca9.dtb nandsim.ko busybox $(printf 'modules/%s.ko ' $sd_module_order); do
            [ -f "$board/$f" ] || { echo "missing from the packages: $f" >&2; return 1; }
        done
        touch "$board/.complete" || return 1
    fi
    # made again every time (a few milliseconds), so that it always follows
    # board_dtb; replaced whole, under the lock, for boots that use it now
    board_dtb "$board/vexpress-v2p-ca9.dtb" "$board/board.dtb.new" && mv "$board/board.dtb.new" "$board/board.dtb" ||
        { echo "cannot make the board's device tree" >&2; return 1; }
    exec 8>&-
    kernel="$board/vmlinuz"
    dtb="$board/board.dtb"
    nandsim="$board/nandsim.ko"
    sd_modules="$board/modules"
    busybox="$board/busybox"
}

board_fetch_nandwrite() {
    local cache mtd_ver libc_ver dir lib f
    cache=$(board_cache)
    mtd_ver=$(apt-cache policy mtd-utils:armhf 2>/dev/null | sed -n 's/^ *Candidate: //p') || true
    libc_ver=$(dpkg-query -W -f '${Version}' libc6:armhf 2>/dev/null || true)
    [ -n "$mtd_ver" ] && [ -n "$libc_ver" ] ||
        { echo "mtd-utils:armhf or libc6:armhf unknown (scripts/targets.sh deps)" >&2; return 1; }
    dir="$cache/arm-nandwrite-${mtd_ver//[:+~]/_}-libc-${libc_ver//[:+~]/_}"
    mkdir -p "$cache" || return 1
    exec 8>"$dir.lock" && flock 8 || { echo "cannot lock $dir.lock" >&2; return 1; }
    if [ ! -f "$dir/.complete" ]; then
        echo "fetching mtd-utils:armhf into $dir"
        rm -rf "$dir" && mkdir -p "$dir/debs" "$dir/bin" "$dir/lib" && chmod 755 "$dir" "$dir/debs" || return 1
        board_download "$dir/debs" "mtd-utils:armhf" || return 1
        dpkg -x "$dir"/debs/mtd-utils_*.deb "$dir/x" || return 1
        cp "$dir/x/usr/sbin/nandwrite" "$dir/x/usr/sbin/flash_erase" "$dir/bin/" || return 1
        # what they load: the loader and the C library, nothing else
        for lib in /lib/ld-linux-armhf.so.3 /lib/arm-linux-gnueabihf/libc.so.6; do
            cp -L "$lib" "$dir/lib/" || return 1
        done
        for f in "$dir"/bin/*; do
            for lib in $(readelf -d "$f" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
                [ -f "$dir/lib/$lib" ] || { echo "$f needs $lib, not copied" >&2; return 1; }
            done
        done
        rm -rf "$dir/debs" "$dir/x" && touch "$dir/.complete" || return 1
    fi
    exec 8>&-
    nandwrite_dir=$dir
}

board_root() {
    local root=$1 here
    here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd) &&
        mkdir -p "$root"/{bin,dev,proc,sys,tmp,mnt/mtd,lib/modules,fixture} &&
        cp "$busybox" "$root/bin/busybox" &&
        cp "$nandsim" "$root/lib/modules/" &&
        cp "$here/init" "$root/init" &&
        chmod 755 "$root/init" "$root/bin/busybox"
}

board_boot() {
    local name=$1 initrd=$2 status=0 start=$SECONDS sd=()
    shift 2
    mkdir -p "$name" || return 1
    [ -z "${BOARD_SD:-}" ] || sd=(-drive "if=sd,format=raw,file=$BOARD_SD")
    timeout 300 qemu-system-arm -M vexpress-a9 -m 256 -smp 1 \
        -kernel "$kernel" -dtb "$dtb" -initrd "$initrd" \
        -append "console=ttyAMA0 rdinit=/init cryptomgr.notests $*" \
        -display none -monitor none -audiodev none,id=noaudio -no-reboot "${sd[@]}" \
        -serial "file:$name/console.log" -serial "file:$name/report.txt" \
        -serial "file:$name/ama2.bin" -serial "file:$name/ama3.bin" \
        </dev/null >"$name/qemu.log" 2>&1 || status=$?
    echo "$name: qemu ran $((SECONDS - start)) s (exit $status)"
    tr -d '\r' < "$name/report.txt" > "$name/report" || return 1
    tr -d '\r' < "$name/console.log" > "$name/console" || return 1
    return "$status"
}

board_wait() {
    local status=0
    wait "$2" || status=$?
    [ "$status" = 0 ] || echo "$1: ended with status $status" >&2
    return "$status"
}

board_need() {
    local t missing=
    for t in "$@"; do
        command -v "${t%%:*}" >/dev/null || missing+="${missing:+, }${t%%:*} (Debian package ${t#*:})"
    done
    [ -z "$missing" ] ||
        { echo "not found on PATH: $missing; scripts/targets.sh deps installs what the board tests need" >&2; return 1; }
}

# The Ethernet controller's driver and what it needs, in load order.
net_module_order="libphy smsc911x"

board_fetch_net() {
    local cache kernel_pkg kver dir m
    cache=$(board_cache)
    kernel_pkg=$(apt-cache depends linux-image-armmp:armhf 2>/dev/null |
                 sed -n 's/^ *Depends: \(linux-image-[^ ]*\)/\1/p' | head -n 1) || true
    kernel_pkg=${kernel_pkg%:armhf}
    [ -n "$kernel_pkg" ] || { echo "linux-image-armmp:armhf unknown to apt (armhf architecture added?)" >&2; return 1; }
    kver=${kernel_pkg#linux-image-}
    dir="$cache/arm-net-$kver"
    mkdir -p "$cache" || return 1
    exec 8>"$dir.lock" && flock 8 || { echo "cannot lock $dir.lock" >&2; return 1; }
    if [ ! -f "$dir/.complete" ]; then
        echo "fetching $kernel_pkg:armhf's Ethernet modules into $dir"
        rm -rf "$dir" && mkdir -p "$dir/debs" "$dir/modules" && chmod 755 "$dir" "$dir/debs" || return 1
        board_download "$dir/debs" "$kernel_pkg:armhf" || return 1
        dpkg -x "$dir"/debs/linux-image-*.deb "$dir/x" || return 1
        for m in $net_module_order; do
            find "$dir/x/lib/modules/$kver" -name "$m.ko" -exec cp {} "$dir/modules/" \; || return 1
            [ -f "$dir/modules/$m.ko" ] || { echo "missing from $kernel_pkg: $m.ko" >&2; return 1; }
        done
        rm -rf "$dir/debs" "$dir/x" && touch "$dir/.complete" || return 1
    fi
    exec 8>&-
    net_dir=$dir
}

# The UBI board's pieces (tests/arm/ubi, bench/arm.sh), kept in the cache:
#   board_fetch_ubi     sets ubi_dir: UBI's and UBIFS's modules of the
#                       kernel board_fetch takes, in UBI_DIR/modules, loaded
#                       in the order of ubi_module_order (UBIFS sets up its
#                       zlib and zstd compressors when it loads, and the
#                       board has no modprobe to fetch them); mtd-utils'
#                       UBI tools for armhf in UBI_DIR/bin and the glibc
#                       they load in UBI_DIR/lib
ubi_module_order="ubi crc16 deflate zstd_compress zstd ubifs"
ubi_tools="ubiattach ubidetach ubimkvol ubirmvol ubiupdatevol ubiformat ubinfo"

board_fetch_ubi() {
    local cache kernel_pkg kver mtd_ver libc_ver dir lib f m
    cache=$(board_cache)
    kernel_pkg=$(apt-cache depends linux-image-armmp:armhf 2>/dev/null |
                 sed -n 's/^ *Depends: \(linux-image-[^ ]*\)/\1/p' | head -n 1)
    kernel_pkg=${kernel_pkg%:armhf}
    kver=${kernel_pkg#linux-image-}
    mtd_ver=$(apt-cache policy mtd-utils:armhf | sed -n 's/^ *Candidate: //p')
    libc_ver=$(dpkg-query -W -f '${Version}' libc6:armhf 2>/dev/null || true)
    [ -n "$kernel_pkg" ] && [ -n "$mtd_ver" ] && [ -n "$libc_ver" ] ||
        { echo "linux-image-armmp:armhf, mtd-utils:armhf or libc6:armhf unknown (scripts/targets.sh deps)" >&2; return 1; }
    dir="$cache/arm-ubi-$kver-mtd-utils-${mtd_ver//[:+~]/_}-libc-${libc_ver//[:+~]/_}"
    mkdir -p "$cache"
    exec 8>"$dir.lock"
    flock 8
    if [ ! -f "$dir/.complete" ]; then
        echo "fetching $kernel_pkg:armhf's UBI modules and mtd-utils:armhf into $dir"
        rm -rf "$dir"
        mkdir -p "$dir/debs" "$dir/bin" "$dir/lib" "$dir/modules"
        chmod 755 "$dir" "$dir/debs"
        (cd "$dir/debs" && apt-get download -q "$kernel_pkg:armhf" "mtd-utils:armhf" 2>&1 |
             grep -v '^W: Download is performed unsandboxed' || true)
        dpkg -x "$dir"/debs/linux-image-*.deb "$dir/x"
        dpkg -x "$dir"/debs/mtd-utils_*.deb "$dir/x"
        for m in $ubi_module_order; do
            find "$dir/x/lib/modules/$kver" -name "$m.ko" -exec cp {} "$dir/modules/" \;
            [ -f "$dir/modules/$m.ko" ] || { echo "missing from $kernel_pkg: $m.ko" >&2; return 1; }
        done
        for f in $ubi_tools; do
            cp "$dir/x/usr/sbin/$f" "$dir/bin/" || return 1
        done
        for lib in /lib/ld-linux-armhf.so.3 /lib/arm-linux-gnueabihf/libc.so.6; do
            cp -L "$lib" "$dir/lib/" || return 1
        done
        for f in "$dir"/bin/*; do
            for lib in $(readelf -d "$f" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
                [ -f "$dir/lib/$lib" ] || { echo "$f needs $lib, not copied" >&2; return 1; }
            done
        done
        rm -rf "$dir/debs" "$dir/x"
        touch "$dir/.complete"
    fi
    exec 8>&-
    ubi_dir=$dir
}
