# shellcheck shell=bash
# Sourced by the scripts that build something once and keep it
# (scripts/build-*.sh): where it is kept, and one builder at a time.

# cache_root: UPDATER_CACHE_DIR; else /var/cache/image-updater when it can
# be written; else the user's own cache.
cache_root() {
    if [ -n "${UPDATER_CACHE_DIR:-}" ]; then
        echo "$UPDATER_CACHE_DIR"
    elif mkdir -p /var/cache/image-updater 2>/dev/null && [ -w /var/cache/image-updater ]; then
        echo /var/cache/image-updater
    else
        echo "${XDG_CACHE_HOME:-$HOME/.cache}/image-updater"
    fi
}

# cache_ready DIR: whether DIR was built already (DIR/.complete). When it
# was not, it first takes DIR's lock (on descriptor 9, held until the script
# ends), waiting while another builder has it, and looks again: 1 means the
# caller builds DIR now.
cache_ready() {
    [ -f "$1/.complete" ] && return 0
    mkdir -p "$(dirname "$1")"
    exec 9>"$1.lock"
    flock 9
    [ -f "$1/.complete" ]
}
