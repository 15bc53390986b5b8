#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when they are
# missing. Run as root (or through sudo) on Debian 12 or later.
set -euo pipefail

packages=(cmake ninja-build g++ make pkg-config libgtest-dev libiniparser-dev libfuse3-dev fuse3
          clang libclang-rt-14-dev llvm)  # the last three: sanitizer build and fuzz targets

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: ${missing[*]}" >&2
    echo "install them with: sudo apt-get install ${missing[*]}" >&2
    exit 1
fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
