#!/usr/bin/env bash
# Builds what the emulated board with redundant slots boots beside Debian's
# armmp kernel, and keeps it in a cache outside any build folder, keyed by
# everything that goes into it (source versions, compiler, this script,
# packaging/u-boot). A second call with the same inputs costs nothing.
#
#   build-board-firmware.sh [--print-dir]
#
#   u-boot      U-Boot for vexpress_ca9x4 (ELF, for qemu's -kernel) from
#               Debian's u-boot source package, with
#               packaging/u-boot/slots.config merged into the defconfig and
#               packaging/u-boot/env.txt as the default environment
#   modules/    the NOR flash modules Debian's armmp kernel lacks, built out
#               of tree from linux-source of the kernel's version against its
#               configuration and symbol versions: cfi_util,
#               cfi_cmdset_0001, gen_probe, cfi_probe, cmdlinepart and
#               physmap (with device tree support); load them in that order
#   fw/         fw_printenv and fw_setenv of Debian's libubootenv-tool:armhf
#
# Prints the folder on its last line of standard output; with --print-dir
# only the folder the inputs map to, without building.
#
# Debian's source packages come through a private apt source list (deb-src
# of the machine's Debian release) kept under the cache; the machine's own
# apt configuration is left alone.
#
# Environment: UPDATER_CACHE_DIR (as build-uclibc-sysroot.sh), JOBS.
set -euo pipefail

print_only=0
if [ "${1:-}" = "--print-dir" ]; then print_only=1; shift; fi
here=$(cd "$(dirname "$0")/.." && pwd)
cross=arm-linux-gnueabihf-

# shellcheck source=cache.sh
. "$(dirname "$0")/cache.sh"
cache_root=$(cache_root)

candidate() { apt-cache policy "$1" 2>/dev/null | sed -n 's/^ *Candidate: //p'; }
kernel_pkg=$(apt-cache depends linux-image-armmp:armhf 2>/dev/null |
             sed -n 's/^ *Depends: \(linux-image-[^ ]*\)/\1/p' | head -n 1)
kernel_pkg=${kernel_pkg%:armhf}
[ -n "$kernel_pkg" ] || { echo "linux-image-armmp:armhf unknown to apt (armhf architecture added?)" >&2; exit 1; }
kver=${kernel_pkg#linux-image-}                      # 6.1.0-58-armmp
kernel_version=$(candidate "$kernel_pkg:armhf")      # 6.1.194-1
kseries=$(echo "$kver" | cut -d. -f1,2)              # 6.1
uboot_version=$(candidate u-boot-tools)              # the u-boot source package's version
env_version=$(candidate libubootenv-tool:armhf)
[ -n "$kernel_version" ] && [ -n "$uboot_version" ] && [ -n "$env_version" ] ||
    { echo "apt knows no version of $kernel_pkg:armhf, u-boot-tools or libubootenv-tool:armhf" >&2; exit 1; }

key=$(printf '%s\n' "$kver" "$kernel_version" "$uboot_version" "$env_version" \
          "$("${cross}gcc" -dumpfullversion 2>/dev/null || echo none)" \
          "$(cat "$0" "$here/packaging/u-boot/slots.config" "$here/packaging/u-boot/env.txt" | sha256sum)" |
      sha256sum | cut -c1-16)
dir="$cache_root/arm-slots-u-boot-${uboot_version//[:+~]/_}-linux-${kernel_version//[:+~]/_}-$key"

if [ "$print_only" = 1 ] || cache_ready "$dir"; then
    echo "$dir"
    exit 0
fi

start=$(date +%s)
work=$(mktemp -d "$cache_root/.build-board.XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "building U-Boot $uboot_version and the flash modules for $kver in $work (a few minutes, once)" >&2
jobs="${JOBS:-$(nproc)}"
stage="$work/stage"
mkdir -p "$stage/modules" "$stage/fw"

# ---- sources ------------------------------------------------------------------
codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
apt_dir="$cache_root/apt-src-$codename"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/sources"
cat > "$apt_dir/sources/debian-src.sources" <<EOF
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: $codename $codename-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: $codename-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
apt_src=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$apt_dir/sources"
         -o "Dir::State::Lists=$apt_dir/lists" -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache=)
quiet_apt() { grep -v '^W: Download is performed unsandboxed' || true; }
apt-get "${apt_src[@]}" -qq update
(cd "$work" && apt-get "${apt_src[@]}" -q source --download-only "u-boot=$uboot_version" 2>&1 | quiet_apt >&2)
(cd "$work" && apt-get download -q "linux-source-$kseries=$kernel_version" "linux-headers-$kver:armhf=$kernel_version" \
                  "libubootenv-tool:armhf=$env_version" 2>&1 | quiet_apt >&2)

# ---- U-Boot -------------------------------------------------------------------
(cd "$work" && dpkg-source -q -x u-boot_*.dsc u-boot >/dev/null)
ub=(make -C "$work/u-boot" O="$work/u-boot-build" ARCH=arm CROSS_COMPILE="$cross")
"${ub[@]}" -s vexpress_ca9x4_defconfig
grep -v '^CONFIG_DEFAULT_ENV_FILE=' "$here/packaging/u-boot/slots.config" > "$work/slots.config"
echo "CONFIG_DEFAULT_ENV_FILE=\"$here/packaging/u-boot/env.txt\"" >> "$work/slots.config"
(cd "$work/u-boot" && scripts/kconfig/merge_config.sh -O "$work/u-boot-build" -m "$work/u-boot-build/.config" \
     "$work/slots.config" >"$work/merge.log" 2>&1)
"${ub[@]}" -s olddefconfig
while read -r line; do
    case "$line" in
        "# "*" is not set")
            sym=${line#\# }; sym=${sym%% *}
            if grep -q "^$sym=" "$work/u-boot-build/.config"; then echo "u-boot: $sym stayed set" >&2; exit 1; fi ;;
        CONFIG_*=*)
            grep -qxF "$line" "$work/u-boot-build/.config" || { echo "u-boot: '$line' not taken" >&2; exit 1; } ;;
    esac
done < "$work/slots.config"
"${ub[@]}" -j"$jobs" >"$work/u-boot.log" 2>&1 || { tail -n 40 "$work/u-boot.log" >&2; exit 1; }
cp "$work/u-boot-build/u-boot" "$stage/u-boot"
cp "$work/u-boot-build/.config" "$stage/u-boot.config"

# ---- the flash modules ----------------------------------------------------------
dpkg -x "$work"/linux-headers-"$kver"_*.deb "$work/headers"
hdr="$work/headers/usr/src/linux-headers-$kver"
dpkg -x "$work"/linux-source-"$kseries"_*.deb "$work/src"
tar -xJf "$work/src/usr/src/linux-source-$kseries.tar.xz" -C "$work"
ksrc="$work/linux-source-$kseries"
cp "$hdr/.config" "$hdr/Module.symvers" "$ksrc/"
km=(make -C "$ksrc" ARCH=arm CROSS_COMPILE="$cross" KERNELRELEASE="$kver")
"${km[@]}" -s olddefconfig >"$work/kernel.log" 2>&1
"${km[@]}" -s -j"$jobs" modules_prepare >>"$work/kernel.log" 2>&1 || { tail -n 40 "$work/kernel.log" >&2; exit 1; }
mod="$work/mod"
mkdir -p "$mod"
m="$ksrc/drivers/mtd"
cp "$m"/chips/{cfi_util.c,cfi_cmdset_0001.c,fwh_lock.h,gen_probe.c,cfi_probe.c} "$m/parsers/cmdlinepart.c" \
   "$m"/maps/physmap-*.[ch] "$mod/"
# The kernel's configuration leaves these out; the options turn them on
# for these files only (the MTD core, chip registry and map functions are
# built in).
cat > "$mod/Kbuild" <<'EOF'
obj-m := cfi_util.o cfi_cmdset_0001.o gen_probe.o cfi_probe.o cmdlinepart.o physmap.o
physmap-y := physmap-core.o
ccflags-y := -DCONFIG_MTD_CFI=1 -DCONFIG_MTD_GEN_PROBE=1 -DCONFIG_MTD_CFI_UTIL=1 -DCONFIG_MTD_CFI_INTELEXT=1 \
             -DCONFIG_MTD_PHYSMAP_OF=1 -DCONFIG_MTD_CMDLINE_PARTS=1
EOF
"${km[@]}" -j"$jobs" M="$mod" modules >>"$work/kernel.log" 2>&1 || { tail -n 40 "$work/kernel.log" >&2; exit 1; }
for k in cfi_util cfi_cmdset_0001 gen_probe cfi_probe cmdlinepart physmap; do
    cp "$mod/$k.ko" "$stage/modules/"
done

# ---- fw_printenv / fw_setenv for the board --------------------------------------
dpkg -x "$work"/libubootenv-tool_*.deb "$work/tool"
cp "$work/tool/usr/bin/fw_printenv" "$work/tool/usr/bin/fw_setenv" "$stage/fw/"

echo "$(( $(date +%s) - start )) s" > "$stage/build-time"
touch "$stage/.complete"
rm -rf "$dir"
mv "$stage" "$dir"
echo "U-Boot and the flash modules built in $(cat "$dir/build-time")" >&2
echo "$dir"
