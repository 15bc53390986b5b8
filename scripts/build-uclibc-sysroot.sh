#!/usr/bin/env bash
# Builds a uClibc-ng sysroot from Debian's uclibc-source package and keeps it
# in a cache outside any build folder, keyed by everything that goes into it
# (source version, configuration, compiler, kernel headers, this script).
# A second call with the same inputs finds the cached sysroot and costs nothing.
#
#   build-uclibc-sysroot.sh [--print-dir] x86_64|arm
#
# Prints the sysroot folder on its last line of standard output. The folder
# holds usr/include (uClibc-ng and the kernel headers) and usr/lib (start
# files and static libraries). With --print-dir it only prints the folder the
# configuration maps to, without building.
#
# Environment:
#   UPDATER_CACHE_DIR  cache root (default /var/cache/image-updater when it is
#                      writable, otherwise ${XDG_CACHE_HOME:-~/.cache}/image-updater)
#   UCLIBC_TARBALL     source tarball (default: the one uclibc-source installs)
#   JOBS               parallel make jobs (default: nproc)
set -euo pipefail

print_only=0
if [ "${1:-}" = "--print-dir" ]; then print_only=1; shift; fi
arch="${1:-}"

case "$arch" in
    x86_64)
        cross=""
        cc=gcc
        kernel_src=/usr/include
        kernel_asm=/usr/include/x86_64-linux-gnu/asm
        kernel_pkg=linux-libc-dev
        ;;
    arm)
        cross=arm-linux-gnueabihf-
        cc=${cross}gcc
        kernel_src=/usr/arm-linux-gnueabihf/include
        kernel_asm=/usr/arm-linux-gnueabihf/include/asm
        kernel_pkg=linux-libc-dev-armhf-cross
        ;;
    *)
        echo "usage: $0 [--print-dir] x86_64|arm" >&2
        exit 2
        ;;
esac

tarball="${UCLIBC_TARBALL:-$(ls /usr/src/uClibc-ng-*.tar.xz 2>/dev/null | sort -V | tail -n 1)}"
if [ -z "$tarball" ] || [ ! -f "$tarball" ]; then
    echo "uClibc-ng source not found: install the uclibc-source package" >&2
    exit 1
fi
if ! command -v "$cc" >/dev/null; then
    echo "compiler $cc not found" >&2
    exit 1
fi

# Options on top of the architecture's defaults. The program links fully
# static, but the shared build stays on: only then does uClibc-ng put the
# loader's variables that static start-up needs (_dl_pagesize, the static TLS
# size) into libc.a.
#  - native threads with TLS: the glibc-built iniparser archive reads the
#    stack-protector canary the way glibc lays it out (TLS on x86_64);
#  - SSP: that archive calls __stack_chk_fail;
#  - SUSV3_LEGACY: usleep, used by the panel pauses;
#  - errno and signal texts: perror output matches glibc's;
#  - hexadecimal floats: strtod reads "0x1F" as glibc does (iniparser_getdouble).
config_fragment() {
    cat <<EOF
KERNEL_HEADERS="@KERNEL_HEADERS@"
CROSS_COMPILER_PREFIX="$cross"
RUNTIME_PREFIX="/"
DEVEL_PREFIX="/usr/"
HAVE_SHARED=y
LDSO_GNU_HASH_SUPPORT=y
# LDSO_CACHE_SUPPORT is not set
# UCLIBC_HAS_LINUXTHREADS is not set
UCLIBC_HAS_THREADS_NATIVE=y
UCLIBC_HAS_TLS=y
UCLIBC_HAS_SSP=y
# UCLIBC_BUILD_SSP is not set
DO_C99_MATH=y
UCLIBC_HAS_FLOATS=y
UCLIBC_HAS_FPU=y
UCLIBC_SUSV3_LEGACY=y
UCLIBC_SUSV4_LEGACY=y
UCLIBC_LINUX_SPECIFIC=y
UCLIBC_HAS_GNU_ERROR=y
UCLIBC_HAS_REALTIME=y
UCLIBC_HAS_CTYPE_TABLES=y
UCLIBC_HAS_CTYPE_SIGNED=y
UCLIBC_HAS_ERRNO_MESSAGES=y
UCLIBC_HAS_SIGNUM_MESSAGES=y
UCLIBC_HAS_PRINTF_M_SPEC=y
UCLIBC_HAS_HEXADECIMAL_FLOATS=y
UCLIBC_HAS_STDIO_BUFSIZ_4096=y
# UCLIBC_HAS_LOCALE is not set
# UCLIBC_HAS_WCHAR is not set
UCLIBC_BUILD_NOEXECSTACK=y
# DOSTRIP is not set
EOF
    if [ "$arch" = arm ]; then
        cat <<EOF
CONFIG_ARM_EABI=y
ARCH_LITTLE_ENDIAN=y
ARCH_WANTS_LITTLE_ENDIAN=y
EOF
    fi
}

script_sum=$(sha256sum "$0" | cut -c1-64)
tar_sum=$(sha256sum "$tarball" | cut -c1-64)
cc_id="$("$cc" -dumpmachine) $("$cc" -dumpfullversion)"
kernel_id=$(dpkg-query -W -f='${Version}' "$kernel_pkg" 2>/dev/null || echo unknown)
key=$(printf '%s\n' "$arch" "$tar_sum" "$cc_id" "$kernel_id" "$script_sum" "$(config_fragment)" \
      | sha256sum | cut -c1-16)
version=$(basename "$tarball" .tar.xz)

# shellcheck source=cache.sh
. "$(dirname "$0")/cache.sh"
cache_root=$(cache_root)
sysroot="$cache_root/$version-$arch-$key"

if [ "$print_only" = 1 ]; then
    echo "$sysroot"
    exit 0
fi
if cache_ready "$sysroot"; then
    echo "$sysroot"
    exit 0
fi

start=$(date +%s)
work=$(mktemp -d "$cache_root/.build-$arch.XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "building the uClibc-ng sysroot for $arch in $work (a few minutes, once)" >&2

# Kernel headers in a folder of their own, never the host's /usr/include.
khdr="$work/kernel-headers"
mkdir -p "$khdr"
for d in linux asm-generic mtd misc; do
    [ -d "$kernel_src/$d" ] && cp -a "$kernel_src/$d" "$khdr/"
done
cp -a "$kernel_asm" "$khdr/asm"

tar -xJf "$tarball" -C "$work"
src="$work/$version"
# The locale Makefile forbids parallel make without need.
sed -i '/^\.NOTPARALLEL:/d' "$src/extra/locale/Makefile.in"

jobs="${JOBS:-$(nproc)}"
mk=(make -C "$src" ARCH="$arch" CROSS_COMPILER_PREFIX="$cross" HOSTCC=gcc)
"${mk[@]}" -s defconfig >/dev/null

# Apply the fragment: drop each symbol it names, append its line.
config_fragment | sed "s|@KERNEL_HEADERS@|$khdr|" > "$work/fragment"
sed -n 's/^\([A-Z0-9_]*\)=.*/\1/p; s/^# \([A-Z0-9_]*\) is not set/\1/p' "$work/fragment" |
while read -r sym; do
    sed -i "/^$sym=/d; /^# $sym is not set/d" "$src/.config"
done
cat "$work/fragment" >> "$src/.config"
"${mk[@]}" -s olddefconfig >"$work/config.log" 2>&1

# Every line of the fragment must have survived the dependency resolution.
while read -r line; do
    case "$line" in
        "# "*" is not set")
            sym=${line#\# }; sym=${sym%% *}
            if grep -q "^$sym=" "$src/.config"; then echo "config: $sym stayed set" >&2; exit 1; fi ;;
        *=*)
            if ! grep -qxF "$line" "$src/.config"; then echo "config: '$line' not taken" >&2; exit 1; fi ;;
    esac
done < "$work/fragment"

"${mk[@]}" -j"$jobs" -s all >"$work/build.log" 2>&1 || { tail -n 40 "$work/build.log" >&2; exit 1; }
stage="$work/stage"
"${mk[@]}" -s PREFIX="$stage" install >>"$work/build.log" 2>&1 || { tail -n 40 "$work/build.log" >&2; exit 1; }
# The program's own kernel interfaces (serial, MTD) beside the C library's.
cp -a "$khdr"/. "$stage/usr/include/"
cp "$src/.config" "$stage/uclibc.config"
for f in crt1.o crti.o crtn.o libc.a; do
    [ -f "$stage/usr/lib/$f" ] || { echo "sysroot incomplete: usr/lib/$f missing" >&2; exit 1; }
done
echo "$(( $(date +%s) - start )) s" > "$stage/build-time"
touch "$stage/.complete"

rm -rf "$sysroot"
mv "$stage" "$sysroot"
echo "uClibc-ng sysroot for $arch built in $(cat "$sysroot/build-time")" >&2
echo "$sysroot"
