#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when they are
# missing. Run as root (or through sudo) on Debian 12 or later.
#
#   scripts/install-deps.sh [PACKAGE ...]
#
# Without arguments: the host build, its tests, the sanitizer build and the
# fuzz targets. With arguments: those packages instead; a name ending in
# :ARCH (libiniparser-dev:armhf) adds that architecture to dpkg first.
set -euo pipefail

packages=(cmake ninja-build g++ make pkg-config libgtest-dev libiniparser-dev libfuse3-dev fuse3
          libsodium-dev  # signed images: the product's check, the image builder and image_pack
          libubootenv-dev zlib1g-dev libubootenv-tool  # redundant slots: the environment, fw_printenv/fw_setenv
          libzstd-dev    # updates from a stream (UPDATER_ZSTD): zstd for the glibc programs and image_pack
          openssl        # the test that signs an image with another tool
          busybox        # the starter script's test runs it under busybox ash, as on the board
          clang libclang-rt-14-dev llvm  # sanitizer build and fuzz targets
          clang-format clang-tidy cppcheck git)  # make lint
[ $# -gt 0 ] && packages=("$@")

# A name without :ARCH means the host's architecture (or an Arch: all
# package), so that libiniparser-dev:armhf, installed first by the target
# builds, does not stand in for the host's libiniparser-dev.
native=$(dpkg --print-architecture)
missing=()
for p in "${packages[@]}"; do
    name=${p%%:*} arch=$native
    case "$p" in *:*) arch=${p##*:} ;; esac
    dpkg-query -W -f='${Status} ${Architecture}\n' "$name" 2>/dev/null |
        grep -qE "^install ok installed ($arch|all)\$" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

foreign=()
for p in "${missing[@]}"; do
    case "$p" in *:*) foreign+=("${p##*:}") ;; esac
done

if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: ${missing[*]}" >&2
    for a in "${foreign[@]}"; do echo "first: sudo dpkg --add-architecture $a && sudo apt-get update" >&2; done
    echo "install them with: sudo apt-get install ${missing[*]}" >&2
    exit 1
fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
for a in "${foreign[@]}"; do
    dpkg --print-foreign-architectures | grep -qx "$a" || dpkg --add-architecture "$a"
done
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
