#!/usr/bin/env bash
# shellcheck disable=SC2016 # the recipes' text holds ${...} and $(...) literally
# The board recipes in packaging/, run as their build systems run them.
#
#   tests/packaging/recipe_install_test.sh [--source DIR] [--work DIR]
#
# Neither Buildroot nor Yocto runs here; this runs what each one would run for
# the static uClibc-ng updater:
#
#   buildroot  packaging/buildroot, a BR2_EXTERNAL tree, read by GNU make
#              through its external.mk as Buildroot reads it (the package's
#              variables with BR2_PACKAGE_IMAGE_UPDATER_STATIC_UCLIBC=y); the
#              site copied with rsync and its exclusions, then cmake-package's
#              configure (its fixed options, then IMAGE_UPDATER_CONF_OPTS),
#              `cmake --build`, `DESTDIR=<target> cmake --install`
#   yocto      packaging/yocto/image-updater_<version>.bb with PACKAGECONFIG
#              static-uclibc: the cmake class's configure (its fixed options,
#              EXTRA_OECMAKE, the PACKAGECONFIG options) on the source tree
#              itself (externalsrc), `cmake --build --target all`,
#              `DESTDIR=<image> cmake --build --target install`
#
#   toolchain  cmake/toolchain-arm-uclibc.cmake alone (no program chosen):
#              configure with the prefix /usr and BUILD_TESTING=OFF, build,
#              `DESTDIR=<target> cmake --install`; the toolchain file's
#              default program is the static uClibc-ng one
#
# What stands in for the board's build system: cmake/toolchain-arm-uclibc.cmake
# for its toolchain file, and that file's cached uClibc-ng sysroot with
# Debian's armhf iniparser, libsodium, libubootenv and zlib archives (through compat/) for its
# staging directory; so the recipes' -DUCLIBC_* options, which name the
# staging directory, are left out.
#
# Each run must leave in a fresh target root exactly usr/sbin/image_updater
# and usr/sbin/image_mark_good, static 32-bit ARM executables, not stripped
# (both tools strip or split them themselves), and usr/sbin/image-update, the
# starter script, executable (when
# the tree has scripts/image-update): no tests, simulators or image_pack; and
# its configure must not have looked for GoogleTest or FUSE.
#
# Needs cmake, ninja, rsync, file, GNU make and the arm-linux-gnueabihf
# toolchain (scripts/targets.sh deps). Ends with "recipes: N passed, N failed".
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd -P)
source_dir=$(cd "$here/../.." && pwd -P)
work=""
while [ $# -gt 0 ]; do
    case "$1" in
        --source) source_dir=$(cd "$2" && pwd -P); shift 2 ;;
        --work) work=$2; shift 2 ;;
        *) echo "usage: $0 [--source DIR] [--work DIR]" >&2; exit 2 ;;
    esac
done
work=${work:-$source_dir/build-package/recipes}
jobs=${JOBS:-$(nproc)}
toolchain=$source_dir/cmake/toolchain-arm-uclibc.cmake

for tool in cmake ninja rsync file make arm-linux-gnueabihf-gcc; do
    command -v "$tool" >/dev/null || { echo "recipe_install_test: $tool not found (scripts/targets.sh deps)" >&2; exit 2; }
done

passed=0
failed=0
errors=()

# A check that failed: remembered, and the run goes on to report the others.
fail() {
    errors+=("$*")
}

# Runs a logged step; on failure shows the log's end.
step() {
    local log=$1; shift
    if ! "$@" >>"$log" 2>&1; then
        fail "'$*' failed; end of $log:"
        errors+=("$(tail -n 25 "$log")")
        return 1
    fi
}

# The options a recipe hands to cmake, into the array `options`, less those
# that name the build system's staging directory (-DUCLIBC_*); no other may
# refer to a variable of the build system.
recipe_options() {
    local label=$1; shift
    local opt
    options=()
    for opt in "$@"; do
        case "$opt" in
            -DUCLIBC_*) ;;
            *'$('*|*'${'*) fail "$label: option $opt names a variable of the build system" ;;
            *) options+=("$opt") ;;
        esac
    done
}

# The project's version, from a configured build.
project_version() {
    sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$1/CMakeCache.txt"
}

# What a board build installs: exactly the updater, image_mark_good and the
# starter.
check_target_root() {
    local label=$1 root=$2 build=$3
    local expected actual kind
    expected=$(printf '%s\n' ./usr ./usr/sbin ./usr/sbin/image_updater ./usr/sbin/image_mark_good
               [ -f "$source_dir/scripts/image-update" ] && echo ./usr/sbin/image-update)
    expected=$(sort <<<"$expected")
    actual=$(cd "$root" && find . -mindepth 1 | sort)
    if [ "$actual" != "$expected" ]; then
        fail "$label: the target root holds ${actual//$'\n'/ }, not ${expected//$'\n'/ }"
    fi

    for program in image_updater image_mark_good; do
        [ -f "$root/usr/sbin/$program" ] || continue
        kind=$(file -b "$root/usr/sbin/$program")
        case "$kind" in
            "ELF 32-bit LSB executable, ARM"*"statically linked"*) ;;
            *) fail "$label: usr/sbin/$program is not a static 32-bit ARM executable: $kind" ;;
        esac
        case "$kind" in
            *"not stripped"*) ;;
            *) fail "$label: usr/sbin/$program is stripped; the build system strips or splits it itself: $kind" ;;
        esac
    done

    if [ -f "$source_dir/scripts/image-update" ]; then
        local starter=$root/usr/sbin/image-update
        if [ ! -x "$starter" ]; then
            fail "$label: usr/sbin/image-update is missing or not executable"
        elif ! cmp -s "$starter" "$source_dir/scripts/image-update"; then
            fail "$label: usr/sbin/image-update differs from scripts/image-update"
        elif [ "$(head -c 2 "$starter")" != "#!" ]; then
            fail "$label: usr/sbin/image-update has no #! line"
        fi
    else
        echo "note: no scripts/image-update in $source_dir: the starter is not checked"
    fi

    # A board build never looks for the test dependencies.
    if grep -Eq '^(GTest_DIR|GTEST_[A-Z_]*|FUSE3_[A-Z_]*|PKG_CONFIG_EXECUTABLE)[:=]' "$build/CMakeCache.txt"; then
        fail "$label: the configure looked for GoogleTest or FUSE:" \
             "$(grep -E '^(GTest_DIR|GTEST_|FUSE3_|PKG_CONFIG_EXECUTABLE)' "$build/CMakeCache.txt")"
    fi
}

finish() {
    local label=$1 start=$2
    if [ ${#errors[@]} -eq 0 ]; then
        echo "ok   $label ($((SECONDS - start)) s)"
        passed=$((passed + 1))
    else
        echo "FAIL $label"
        printf '     %s\n' "${errors[@]}"
        failed=$((failed + 1))
    fi
    errors=()
}

# --- Buildroot: packaging/buildroot as a BR2_EXTERNAL tree -------------------
run_buildroot() {
    local tree=$source_dir/packaging/buildroot
    local dir=$work/buildroot
    rm -rf "$dir" && mkdir -p "$dir/target"
    local log=$dir/log

    local name
    name=$(sed -n 's/^name:[[:space:]]*\([A-Za-z0-9_]*\)[[:space:]]*$/\1/p' "$tree/external.desc")
    [ -n "$name" ] || { fail "buildroot: external.desc has no valid name"; return; }
    [ -f "$tree/Config.in" ] || fail "buildroot: no Config.in at the external tree's root"
    grep -q "\$BR2_EXTERNAL_${name}_PATH/package/image-updater/Config.in" "$tree/Config.in" ||
        fail "buildroot: Config.in does not source the package's Config.in through BR2_EXTERNAL_${name}_PATH"

    # The package's variables, as Buildroot's make sees them after reading
    # external.mk with the static uClibc-ng program chosen.
    cat >"$dir/harness.mk" <<EOF
BR2_EXTERNAL_${name}_PATH := $tree
BR2_PACKAGE_IMAGE_UPDATER := y
BR2_PACKAGE_IMAGE_UPDATER_STATIC_UCLIBC := y
STAGING_DIR := /buildroot-staging
TARGET_DIR := /buildroot-target
cmake-package :=
include \$(BR2_EXTERNAL_${name}_PATH)/external.mk
\$(info SITE=\$(IMAGE_UPDATER_SITE))
\$(info SITE_METHOD=\$(IMAGE_UPDATER_SITE_METHOD))
\$(info VERSION=\$(IMAGE_UPDATER_VERSION))
\$(info DEPENDENCIES=\$(IMAGE_UPDATER_DEPENDENCIES))
\$(info IN_SOURCE=\$(IMAGE_UPDATER_SUPPORTS_IN_SOURCE_BUILD))
\$(info EXCLUSIONS=\$(IMAGE_UPDATER_OVERRIDE_SRCDIR_RSYNC_EXCLUSIONS))
\$(info CONF_OPTS=\$(IMAGE_UPDATER_CONF_OPTS))
all: ;
EOF
    local vars
    vars=$(env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL make -s -f "$dir/harness.mk" 2>>"$log") || { fail "buildroot: make cannot read the external tree"; return; }
    get() { sed -n "s/^$1=//p" <<<"$vars"; }

    local site version deps
    site=$(get SITE); version=$(get VERSION); deps=$(get DEPENDENCIES)
    [ "$(get SITE_METHOD)" = local ] || fail "buildroot: IMAGE_UPDATER_SITE_METHOD is not local"
    [ "$site" = "$source_dir" ] || { fail "buildroot: IMAGE_UPDATER_SITE is '$site', not the project tree $source_dir"; return; }
    [ "$deps" = "iniparser libsodium libubootenv zlib" ] || fail "buildroot: IMAGE_UPDATER_DEPENDENCIES is '$deps'"

    # Buildroot's local site method: rsync of the site, its version-control
    # folders and the package's exclusions left out.
    local exclusions conf_opts
    eval "exclusions=($(get EXCLUSIONS))"
    eval "conf_opts=($(get CONF_OPTS))"
    local src=$dir/image-updater-$version
    step "$log" rsync -au --chmod=u=rwX,go=rX --exclude .svn --exclude .git --exclude .hg --exclude .bzr \
        --exclude CVS "${exclusions[@]}" "$site/" "$src" || return
    if compgen -G "$src/build*" >/dev/null; then
        fail "buildroot: the copied site holds build folders: $(cd "$src" && echo build*)"
    fi

    local build=$src
    [ "$(get IN_SOURCE)" = NO ] && build=$src/buildroot-build
    recipe_options buildroot "${conf_opts[@]}"
    mkdir -p "$build"
    step "$log" env -C "$build" cmake "$src" -G Ninja -DCMAKE_MAKE_PROGRAM=ninja \
        -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_RUNSTATEDIR=/run -DCMAKE_COLOR_MAKEFILE=ON \
        -DCMAKE_BUILD_TYPE=Release -DBUILD_DOC=OFF -DBUILD_DOCS=OFF -DBUILD_EXAMPLE=OFF -DBUILD_EXAMPLES=OFF \
        -DBUILD_TEST=OFF -DBUILD_TESTS=OFF -DBUILD_TESTING=OFF -DENABLE_TEST=OFF -DCMAKE_RULE_MESSAGES=OFF \
        -Wno-dev -DBUILD_SHARED_LIBS=ON -DCMAKE_EXE_LINKER_FLAGS= -DCMAKE_MODULE_LINKER_FLAGS= \
        -DCMAKE_SHARED_LINKER_FLAGS= "${options[@]}" || return
    step "$log" cmake --build "$build" -j"$jobs" || return
    step "$log" env DESTDIR="$dir/target" cmake --install "$build" || return

    [ "$version" = "$(project_version "$build")" ] ||
        fail "buildroot: IMAGE_UPDATER_VERSION $version is not the project's $(project_version "$build")"
    check_target_root buildroot "$dir/target" "$build"
}

# --- Yocto: packaging/yocto, a layer with the image-updater recipe ----------
run_yocto() {
    local layer=$source_dir/packaging/yocto
    local dir=$work/yocto
    rm -rf "$dir" && mkdir -p "$dir/image"
    local log=$dir/log

    local recipes=("$layer"/image-updater_*.bb)
    if [ ${#recipes[@]} -ne 1 ] || [ ! -f "${recipes[0]}" ]; then
        fail "yocto: not one image-updater_*.bb in $layer"
        return
    fi
    local recipe=${recipes[0]}
    local version=${recipe##*/image-updater_}; version=${version%.bb}
    grep -q '^inherit .*\bcmake\b' "$recipe" || fail "yocto: the recipe does not inherit cmake"
    grep -q '^DEPENDS = "iniparser libsodium libubootenv zlib"$' "$recipe" || fail "yocto: DEPENDS is not \"iniparser libsodium libubootenv zlib\""
    grep -q "^BBFILES += \"\${LAYERDIR}/\*.bb" "$layer/conf/layer.conf" ||
        fail "yocto: conf/layer.conf does not collect the layer's recipes"

    local extra pkgconfig files
    extra=$(sed -n 's/^EXTRA_OECMAKE = "\(.*\)"$/\1/p' "$recipe")
    pkgconfig=$(sed -n 's/^PACKAGECONFIG\[static-uclibc\] = "\([^,]*\),.*"$/\1/p' "$recipe")
    files=$(sed -n 's/^FILES:${PN} = "\(.*\)"$/\1/p' "$recipe")
    [ -n "$pkgconfig" ] || { fail "yocto: no PACKAGECONFIG[static-uclibc]"; return; }
    # shellcheck disable=SC2086 # the cmake class splits these on blanks
    recipe_options yocto $extra $pkgconfig

    # externalsrc: S is the project tree, B a folder of its own.
    local build=$dir/image-updater-$version
    mkdir -p "$build"
    step "$log" env -C "$build" cmake -G Ninja -DCMAKE_MAKE_PROGRAM=ninja "$source_dir" \
        -DCMAKE_INSTALL_PREFIX:PATH=/usr -DCMAKE_INSTALL_BINDIR:PATH=bin -DCMAKE_INSTALL_SBINDIR:PATH=sbin \
        -DCMAKE_INSTALL_LIBEXECDIR:PATH=libexec -DCMAKE_INSTALL_SYSCONFDIR:PATH=/etc \
        -DCMAKE_INSTALL_SHAREDSTATEDIR:PATH=../com -DCMAKE_INSTALL_LOCALSTATEDIR:PATH=/var \
        -DCMAKE_INSTALL_LIBDIR:PATH=lib -DCMAKE_INSTALL_INCLUDEDIR:PATH=include \
        -DCMAKE_INSTALL_DATAROOTDIR:PATH=share -DPYTHON_EXECUTABLE:PATH=python3 \
        -DPython_EXECUTABLE:PATH=python3 -DPython3_EXECUTABLE:PATH=python3 -DLIB_SUFFIX= \
        -DCMAKE_INSTALL_SO_NO_EXE=0 -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_NO_SYSTEM_FROM_IMPORTED=1 \
        -DCMAKE_EXPORT_NO_PACKAGE_REGISTRY=ON -DFETCHCONTENT_FULLY_DISCONNECTED=ON \
        "${options[@]}" -Wno-dev || return
    step "$log" env CMAKE_BUILD_PARALLEL_LEVEL="$jobs" cmake --build "$build" --target all -- || return
    step "$log" env DESTDIR="$dir/image" cmake --build "$build" --target install -- || return

    [ "$version" = "$(project_version "$build")" ] ||
        fail "yocto: the recipe's version $version is not the project's $(project_version "$build")"
    check_target_root yocto "$dir/image" "$build"

    # Every installed file is in the package (else Yocto's QA stops the build).
    local sbindir=/usr/sbin bindir=/usr/bin
    files=${files//'${sbindir}'/$sbindir}
    files=${files//'${bindir}'/$bindir}
    local f
    while read -r f; do
        [ -n "$f" ] || continue
        case " $files " in
            *" ${f#.} "*) ;;
            *) fail "yocto: ${f#.} is installed but not in FILES:\${PN}" ;;
        esac
    done < <(cd "$dir/image" && find . ! -type d)
}

# --- The uClibc-ng toolchain file alone --------------------------------------
run_toolchain() {
    local dir=$work/toolchain
    rm -rf "$dir" && mkdir -p "$dir/target"
    local log=$dir/log build=$dir/build
    step "$log" cmake -S "$source_dir" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DBUILD_TESTING=OFF || return
    step "$log" cmake --build "$build" -j"$jobs" || return
    step "$log" env DESTDIR="$dir/target" cmake --install "$build" || return
    check_target_root toolchain "$dir/target" "$build"
}

mkdir -p "$work"
options=()
for recipe in buildroot yocto toolchain; do
    start=$SECONDS
    "run_$recipe"
    finish "$recipe" "$start"
done
echo "recipes: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
