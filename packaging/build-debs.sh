#!/usr/bin/env bash
# The Debian packages (`make package`), from builds of their own without the
# tests (BUILD_TESTING=OFF):
#
#   build-package/host    the build machine's glibc build: image_updater, the
#                         starter image-update and image_pack
#   build-package/armhf   the ARM glibc cross build
#                         (cmake/toolchain-arm-linux-gnueabihf.cmake), for the
#                         board: image_updater and image-update
#
# Both .deb files end up in build-package/ (PACKAGE_DIR), and their contents
# and dependencies are listed. cmake/package.cmake describes the packages.
set -euo pipefail
cd "$(dirname "$0")/.."

out="${PACKAGE_DIR:-build-package}"
jobs="${JOBS:-$(nproc)}"

# The host build's libraries, and the armhf ones from Debian's multiarch archive.
scripts/install-deps.sh cmake ninja-build g++ pkg-config libiniparser-dev libsodium-dev libzstd-dev \
    gcc-arm-linux-gnueabihf g++-arm-linux-gnueabihf libiniparser-dev:armhf libsodium-dev:armhf libzstd-dev:armhf

common=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPDATER_WERROR=ON -DBUILD_TESTING=OFF)
mkdir -p "$out"
rm -f "$out"/*.deb
for build in host armhf; do
    args=("${common[@]}")
    [ "$build" = armhf ] && args+=(-DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-arm-linux-gnueabihf.cmake)
    cmake -S . -B "$out/$build" "${args[@]}" >/dev/null
    cmake --build "$out/$build" -j "$jobs"
    rm -f "$out/$build"/*.deb
    (cd "$out/$build" && cpack -G DEB >/dev/null)
    mv "$out/$build"/*.deb "$out/"
done

# Each package holds the updater and the starter, the host's also image_pack;
# nothing else.
status=0
for deb in "$out"/*.deb; do
    echo "== $deb"
    dpkg-deb --field "$deb" Package Version Architecture Depends
    dpkg-deb --contents "$deb"
    expected=(./usr/ ./usr/sbin/ ./usr/sbin/image_updater)
    [ -f scripts/image-update ] && expected+=(./usr/sbin/image-update)
    case "$deb" in
        *_armhf.deb) ;;
        *) expected+=(./usr/bin/ ./usr/bin/image_pack) ;;
    esac
    if [ "$(dpkg-deb --contents "$deb" | awk '{print $6}' | sort)" != "$(printf '%s\n' "${expected[@]}" | sort)" ]; then
        echo "$deb: expected exactly ${expected[*]}" >&2
        status=1
    fi
done
exit "$status"
