# The emulated board's pieces, for scripts that boot it (sourced by
# tests/arm/system/run.sh, which fetches and boots with it, and bench/arm.sh):
#   board_fetch         sets kernel, dtb, nandsim and busybox, from Debian's
#                       armhf packages kept in the cache (fetched once)
#   board_root ROOT     a root file system with busybox, nandsim, this
#                       folder's init and the fixture files
#   board_boot NAME INITRD KERNEL_ARGS...
#                       one board run, its serial lines in NAME/ (console,
#                       report: ttyAMA0, ttyAMA1, carriage returns removed)
board_cache() {
    if [ -n "${UPDATER_CACHE_DIR:-}" ]; then
        echo "$UPDATER_CACHE_DIR"
    elif mkdir -p /var/cache/image-updater 2>/dev/null && [ -w /var/cache/image-updater ]; then
        echo /var/cache/image-updater
    else
        echo "${XDG_CACHE_HOME:-$HOME/.cache}/image-updater"
    fi
}

board_fetch() {
    local cache kernel_pkg kver busybox_ver board f
    cache=$(board_cache)
    kernel_pkg=$(apt-cache depends linux-image-armmp:armhf 2>/dev/null |
                 sed -n 's/^ *Depends: \(linux-image-[^ ]*\)/\1/p' | head -n 1)
    kernel_pkg=${kernel_pkg%:armhf}
    [ -n "$kernel_pkg" ] || { echo "linux-image-armmp:armhf unknown to apt (armhf architecture added?)" >&2; return 1; }
    kver=${kernel_pkg#linux-image-}
    busybox_ver=$(apt-cache policy busybox-static:armhf | sed -n 's/^ *Candidate: //p')
    board="$cache/arm-board-$kver-busybox-${busybox_ver//[:+~]/_}"
    mkdir -p "$cache"
    # One fetch at a time: the slots board test (tests/arm/slots) fetches
    # beside this folder's test.
    exec 8>"$board.lock"
    flock 8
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
            [ -f "$board/$f" ] || { echo "missing from the packages: $f" >&2; return 1; }
        done
        touch "$board/.complete"
    fi
    exec 8>&-
    kernel="$board/vmlinuz"
    dtb="$board/vexpress-v2p-ca9.dtb"
    nandsim="$board/nandsim.ko"
    busybox="$board/busybox"
}

board_root() {
    local root=$1 here
    here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
    mkdir -p "$root"/{bin,dev,proc,sys,tmp,mnt/mtd,lib/modules,fixture}
    cp "$busybox" "$root/bin/busybox"
    cp "$nandsim" "$root/lib/modules/"
    cp "$here/init" "$root/init"
    chmod 755 "$root/init" "$root/bin/busybox"
}

board_boot() {
    local name=$1 initrd=$2 status=0 start=$SECONDS
    shift 2
    mkdir -p "$name"
    timeout 300 qemu-system-arm -M vexpress-a9 -m 256 -smp 1 \
        -kernel "$kernel" -dtb "$dtb" -initrd "$initrd" \
        -append "console=ttyAMA0 rdinit=/init cryptomgr.notests $*" \
        -display none -monitor none -audiodev none,id=noaudio -no-reboot \
        -serial "file:$name/console.log" -serial "file:$name/report.txt" \
        -serial "file:$name/ama2.bin" -serial "file:$name/ama3.bin" \
        </dev/null >"$name/qemu.log" 2>&1 || status=$?
    echo "$name: qemu ran $((SECONDS - start)) s (exit $status)"
    tr -d '\r' < "$name/report.txt" > "$name/report"
    tr -d '\r' < "$name/console.log" > "$name/console"
}
