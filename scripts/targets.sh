#!/usr/bin/env bash
# The builds for other targets than the build machine's glibc:
#   build-uclibc  image_updater_uclibc for x86_64 (static, uClibc-ng), its
#                 checks and its comparison with image_updater on the
#                 simulated device
#   build-arm     32-bit ARM cross build: image_updater (glibc),
#                 image_updater_uclibc (uClibc-ng), the unit tests and the
#                 iniparser check under qemu-arm, and the full-system test on
#                 an emulated vexpress-a9 board (qemu-system-arm)
#   build-package/recipes
#                 the Buildroot and Yocto recipes (packaging/) run as those
#                 tools run them, with the ARM uClibc-ng toolchain file
#                 (tests/packaging/recipe_install_test.sh)
#
#   scripts/targets.sh deps       install the Debian packages these need
#   scripts/targets.sh prepare    deps, then start both uClibc-ng sysroot builds,
#                               zstd's decompressor for each of them, and the
#                               slots board's U-Boot and kernel modules in the
#                               background (niced) and return
#   scripts/targets.sh uclibc     build and test build-uclibc
#   scripts/targets.sh arm        build and test build-arm
#   scripts/targets.sh recipes    configure, build and install as the recipes do
#   scripts/targets.sh test       uclibc, then arm, then recipes
#
# The uClibc-ng sysroots are cached (scripts/build-uclibc-sysroot.sh), and so
# are zstd's decompressor built for them (scripts/build-zstd-decoder.sh) and
# the slots board's U-Boot and modules (scripts/build-board-firmware.sh); a
# build that needs one still being made by `prepare` waits for it.
set -euo pipefail
cd "$(dirname "$0")/.."

JOBS="${JOBS:-$(nproc)}"

# qemu-system-arm and cpio: the full-system test (tests/arm/system), which
# fetches the board's kernel and busybox itself with apt-get download; rsync:
# the recipe test copies the source as Buildroot does; bison to
# device-tree-compiler: the board with redundant slots (tests/arm/slots), its
# U-Boot and kernel modules built from Debian's sources
# (scripts/build-board-firmware.sh), its FIT images and environment (and
# every board's device tree gets its timer's clock with fdtput); dpkg-dev
# also unpacks zstd's source (scripts/build-zstd-decoder.sh); mtd-utils: the
# UBI board (tests/arm/ubi) makes its NOR factory images with ubinize and
# mkfs.ubifs; python3: the slots board's stream scenarios serve their streams
# with its http.server.
packages=(gcc make xz-utils uclibc-source file gcc-arm-linux-gnueabihf g++-arm-linux-gnueabihf qemu-user
          libiniparser-dev:armhf libgtest-dev:armhf libsodium-dev:armhf libubootenv-dev:armhf zlib1g-dev:armhf
          libzstd-dev:armhf libstdc++6:armhf qemu-system-arm cpio rsync e2fsprogs
          bison flex bc libssl-dev libgnutls28-dev uuid-dev dpkg-dev u-boot-tools device-tree-compiler mtd-utils
          python3)

deps() {
    # armhf libraries come from Debian's multiarch archive.
    scripts/install-deps.sh "${packages[@]}"
}

prepare() {
    deps
    local arch log cache
    cache=$(dirname "$(scripts/build-uclibc-sysroot.sh --print-dir x86_64)")
    mkdir -p "$cache"
    for arch in x86_64 arm; do
        log="$cache/build-$arch.log"
        echo "uClibc-ng sysroot for $arch: building in the background if not cached (log: $log)"
        nohup nice -n 10 scripts/build-uclibc-sysroot.sh "$arch" >"$log" 2>&1 </dev/null &
    done
    # Each waits for its sysroot (the sysroot script's lock), then builds
    # what the presets' configuration (RelWithDebInfo) links.
    for arch in x86_64 arm; do
        log="$cache/build-zstd-$arch.log"
        echo "zstd's decompressor for $arch: building in the background if not cached (log: $log)"
        nohup nice -n 10 scripts/build-zstd-decoder.sh "$arch" >"$log" 2>&1 </dev/null &
    done
    log="$cache/build-board-firmware.log"
    echo "U-Boot and the flash modules of the slots board: building in the background if not cached (log: $log)"
    nohup nice -n 10 scripts/build-board-firmware.sh >"$log" 2>&1 </dev/null &
}

uclibc() {
    deps
    local start=$SECONDS
    cmake --preset uclibc >/dev/null
    # Only what the uClibc-ng checks need; the host build has everything else.
    cmake --build build-uclibc -j "$JOBS" --target image_updater_uclibc image_mark_good_uclibc ini_check_glibc ini_check_uclibc \
        zstd_frames zstd_check_uclibc stream_cases stream_check_glibc stream_check_uclibc uclibc_compare_tests
    (cd build-uclibc && ctest --output-on-failure -j "$JOBS" --timeout 300 -R '^uclibc\.')
    echo "build-uclibc: $((SECONDS - start)) s"
}

arm() {
    deps
    local start=$SECONDS
    cmake --preset arm >/dev/null
    cmake --build build-arm -j "$JOBS"
    (cd build-arm && ctest --output-on-failure -j "$JOBS" --timeout 300)
    echo "build-arm: $((SECONDS - start)) s"
}

recipes() {
    deps
    tests/packaging/recipe_install_test.sh
}

case "${1:-test}" in
    deps) deps ;;
    prepare) prepare ;;
    uclibc) uclibc ;;
    arm) arm ;;
    recipes) recipes ;;
    test) uclibc; arm; recipes ;;
    *) echo "usage: $0 deps|prepare|uclibc|arm|recipes|test" >&2; exit 2 ;;
esac
