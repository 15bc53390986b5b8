#!/usr/bin/env bash
# Builds zstd's decompressor for the static uClibc-ng programs from Debian's
# zstd source package (libzstd) and keeps it in a cache outside any build
# folder, beside the uClibc-ng sysroots, keyed by everything that goes into
# it (source version, compiler, sysroot, options, this script). A second call
# with the same inputs finds it cached and costs nothing.
#
#   build-zstd-decoder.sh [--print-dir] x86_64|arm [--cc CC] [--sysroot DIR] [--cflags FLAGS]
#
#   --cc       the C compiler (default: gcc for x86_64, arm-linux-gnueabihf-gcc
#              for arm), as cmake/uclibc.cmake uses it
#   --sysroot  the uClibc-ng sysroot to compile against (default: the one
#              build-uclibc-sysroot.sh caches for the architecture; it is built
#              first, or waited for, when it is not ready)
#   --cflags   the C flags of the build configuration using it, -O level
#              included (default "-O2 -g -DNDEBUG", CMake's RelWithDebInfo,
#              which the presets use)
#
# Prints the folder on its last line of standard output; it holds
# lib/libzstd.a (lib/common and lib/decompress only: no compressor, no
# dictionary builder, no legacy formats) and include/zstd.h, zstd_errors.h.
# With --print-dir it only prints the folder the inputs map to.
#
# The source comes through a private apt source list (deb-src of the
# machine's Debian release) under the cache, downloaded once per version into
# the cache's sources/ folder; the machine's own apt configuration is left
# alone. apt checks the files against the release's signed index.
#
# Environment:
#   UPDATER_CACHE_DIR     as build-uclibc-sysroot.sh
#   ZSTD_SOURCE_VERSION   the libzstd source version to build (default below)
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)

# Debian 12's libzstd-dev is 1.5.4+dfsg2-5+deb12u1, but the mirror this
# project's machines reach serves that security update's binary packages
# only: its .dsc, orig and debian tarballs answer 404 (pool/updates/main/libz/
# libzstd on deb.debian.org/debian-security). 1.5.4+dfsg2-5, the release's
# own source, is on the mirror: the same upstream tarball, without the
# update's two patches to lib/decompress (docs/targets.md says what they are).
# The build warns while apt knows a newer source than this one.
source_version="${ZSTD_SOURCE_VERSION:-1.5.4+dfsg2-5}"

print_only=0
if [ "${1:-}" = "--print-dir" ]; then print_only=1; shift; fi
arch="${1:-}"
[ $# -gt 0 ] && shift
cc="" sysroot="" config_flags="-O2 -g -DNDEBUG"
while [ $# -ge 2 ]; do
    case "$1" in
        --cc) cc=$2 ;;
        --sysroot) sysroot=$2 ;;
        --cflags) config_flags=$2 ;;
        *) break ;;
    esac
    shift 2
done
[ $# -eq 0 ] || arch=""
case "$arch" in
    x86_64) cc=${cc:-gcc} ;;
    arm) cc=${cc:-arm-linux-gnueabihf-gcc} ;;
    *)
        echo "usage: $0 [--print-dir] x86_64|arm [--cc CC] [--sysroot DIR] [--cflags FLAGS]" >&2
        exit 2
        ;;
esac
if ! command -v "$cc" >/dev/null; then
    echo "compiler $cc not found" >&2
    exit 1
fi
default_sysroot=0
if [ -z "$sysroot" ]; then
    sysroot=$("$here/scripts/build-uclibc-sysroot.sh" --print-dir "$arch")
    default_sysroot=1
fi

# What goes into every object: the flags cmake/uclibc.cmake compiles the
# uClibc-ng programs with (its -nostdinc, the sysroot's and the compiler's
# headers are added below) and the configuration's flags, then zstd's own
# build macros:
#  - no legacy formats, no tracing hooks, no debug code; XXH_NAMESPACE as
#    zstd's own build sets it;
#  - one Huffman decoder (X1, a symbol at a time) and one sequence decoder
#    (the short-offset one, enough for windows of 64 KiB): each drops the
#    other implementation;
#  - no BMI2 variants and no x86-64 assembly: every architecture runs the
#    same plain C decoder, so the x86_64 build checks the code the ARM board
#    runs.
# Left out: ZSTD_NO_INLINE (5 KB less on ARM for a quarter more instructions)
# and ZSTD_STRIP_ERROR_STRINGS (ZSTD_getErrorName names the fault; 2 KB).
# docs/targets.md gives the sizes and speeds these were chosen by.
read -r -a config <<<"$config_flags"
cflags=("${config[@]}" -fno-pie -ffunction-sections -fdata-sections)
zstd_defs=(-DZSTD_LEGACY_SUPPORT=0 -DZSTD_TRACE=0 -DDEBUGLEVEL=0 -DXXH_NAMESPACE=ZSTD_
           -DHUF_FORCE_DECOMPRESS_X1 -DZSTD_FORCE_DECOMPRESS_SEQUENCES_SHORT
           -DDYNAMIC_BMI2=0 -DZSTD_DISABLE_ASM)

script_sum=$(sha256sum "$0" | cut -c1-64)
cc_id="$("$cc" -dumpmachine) $("$cc" -dumpfullversion)"
key=$(printf '%s\n' "$arch" "$source_version" "$cc_id" "$sysroot" "${cflags[*]}" "${zstd_defs[*]}" "$script_sum" |
      sha256sum | cut -c1-16)

# shellcheck source=cache.sh
. "$(dirname "$0")/cache.sh"
cache_root=$(cache_root)
dir="$cache_root/zstd-decoder-${source_version//[:+~]/_}-$arch-$key"

if [ "$print_only" = 1 ] || cache_ready "$dir"; then
    echo "$dir"
    exit 0
fi

start=$(date +%s)
# The sysroot: the default one is built here when missing, or waited for
# while another build (scripts/targets.sh prepare) makes it.
if [ "$default_sysroot" = 1 ]; then
    UPDATER_CACHE_DIR="$cache_root" "$here/scripts/build-uclibc-sysroot.sh" "$arch" >/dev/null
fi
[ -f "$sysroot/usr/include/stdlib.h" ] || { echo "no uClibc-ng sysroot at $sysroot" >&2; exit 1; }

# ---- the source, once per version --------------------------------------------
src_store="$cache_root/sources/libzstd_${source_version//[:+~]/_}"
codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
apt_dir="$cache_root/apt-src-$codename-zstd"
apt_src=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$apt_dir/sources"
         -o "Dir::State::Lists=$apt_dir/lists" -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache=)
mkdir -p "$cache_root/sources"
(
    exec 8>"$src_store.lock"
    flock 8
    [ -f "$src_store/.complete" ] && exit 0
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
    apt-get "${apt_src[@]}" -qq update
    fetch=$(mktemp -d "$cache_root/sources/.fetch.XXXXXX")
    trap 'rm -rf "$fetch"' EXIT
    rc=0
    (cd "$fetch" && apt-get "${apt_src[@]}" -q source --download-only "libzstd=$source_version") \
        >"$fetch.log" 2>&1 || rc=$?
    grep -v '^W: Download is performed unsandboxed' "$fetch.log" >&2 || true
    rm -f "$fetch.log"
    if [ "$rc" != 0 ]; then
        echo "could not fetch the source of libzstd $source_version" >&2
        exit 1
    fi
    ls "$fetch"/libzstd_*.dsc >/dev/null
    touch "$fetch/.complete"
    rm -rf "$src_store"
    mv "$fetch" "$src_store"
    chmod 755 "$src_store"
)
# The source index of the last download says whether Debian has a newer one.
newest=$(apt-cache "${apt_src[@]}" showsrc libzstd 2>/dev/null | sed -n 's/^Version: //p' | sort -V | tail -n 1)
if [ -n "$newest" ] && dpkg --compare-versions "$newest" gt "$source_version"; then
    echo "warning: Debian has libzstd $newest, newer than the $source_version built here" \
         "(ZSTD_SOURCE_VERSION; scripts/build-zstd-decoder.sh says why)" >&2
fi

# ---- the decoder ----------------------------------------------------------------
work=$(mktemp -d "$cache_root/.build-zstd-$arch.XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "building zstd's decompressor (libzstd $source_version) for $arch in $work" >&2
dpkg-source -q -x "$src_store"/libzstd_"$source_version".dsc "$work/src" >"$work/unpack.log" 2>&1 ||
    { cat "$work/unpack.log" >&2; exit 1; }
lib="$work/src/lib"
gcc_include=$("$cc" -print-file-name=include)
inc=(-nostdinc -isystem "$sysroot/usr/include" -isystem "$gcc_include")
stage="$work/stage"
mkdir -p "$stage/lib" "$stage/include" "$work/obj"
objs=() pids=()
for c in "$lib"/common/*.c "$lib"/decompress/*.c; do
    o="$work/obj/$(basename "$c" .c).o"
    "$cc" "${inc[@]}" "${cflags[@]}" "${zstd_defs[@]}" -c "$c" -o "$o" &
    objs+=("$o") pids+=($!)
done
for p in "${pids[@]}"; do
    wait "$p"
done
# The archiver and nm of the compiler's binutils.
ar_tool=$("$cc" -print-prog-name=ar)
nm_tool=$("$cc" -print-prog-name=nm)
"$ar_tool" rcs "$stage/lib/libzstd.a" "${objs[@]}"
cp "$lib/zstd.h" "$lib/zstd_errors.h" "$stage/include/"

# Nothing of the compressor, the dictionary builder or the legacy decoders.
if "$nm_tool" -g --defined-only "$stage/lib/libzstd.a" | grep -E ' T (ZSTD_compress|ZSTD_createCCtx|ZDICT_|ZSTDv0)'; then
    echo "the decoder archive holds compressor or legacy code" >&2
    exit 1
fi

{
    echo "source: Debian libzstd $source_version (lib/common, lib/decompress)"
    echo "compiler: $cc_id"
    echo "sysroot: $sysroot"
    echo "flags: ${inc[*]} ${cflags[*]} ${zstd_defs[*]}"
} > "$stage/build-info"
echo "$(( $(date +%s) - start )) s" > "$stage/build-time"
touch "$stage/.complete"
rm -rf "$dir"
mv "$stage" "$dir"
echo "zstd's decompressor for $arch built in $(cat "$dir/build-time")" >&2
echo "$dir"
