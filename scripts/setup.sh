# shellcheck shell=bash
# Shared set-up of ./run.sh and ./test.sh: sourced, not run.
#
# ensure_packages PKG...   installs what dpkg does not list as installed. A machine that has
#                          everything never calls apt. Without root it prints the exact
#                          install line, with sudo, and exits, since nothing can be built
#                          without them.
# configure_build DIR OPTS  configures DIR with the generator this machine offers (Ninja when
#                          present, make otherwise), starting afresh when DIR was made by the
#                          other generator, because CMake refuses to switch in place.
# build_jobs               parallel jobs sized to the machine.

repo_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

build_jobs() {
    nproc 2>/dev/null || echo 2
}

missing_packages() {
    local pkg
    for pkg in "$@"; do
        if [ "$(dpkg-query -W -f='${db:Status-Abbrev}' "$pkg" 2>/dev/null | cut -c1-2)" != "ii" ]; then
            printf '%s\n' "$pkg"
        fi
    done
}

ensure_packages() {
    if ! command -v dpkg-query >/dev/null 2>&1; then
        echo "setup: dpkg-query not found; this set-up expects Debian 12. Install by hand: $*" >&2
        return 0
    fi
    local missing
    missing="$(missing_packages "$@" | tr '\n' ' ')"
    missing="${missing% }"
    if [ -z "$missing" ]; then
        return 0
    fi
    if [ "$(id -u)" -ne 0 ]; then
        echo "setup: these packages are missing: $missing" >&2
        echo "setup: install them, then run this script again:" >&2
        echo "sudo apt-get update && sudo apt-get install -y --no-install-recommends $missing" >&2
        exit 1
    fi
    echo "setup: installing $missing"
    export DEBIAN_FRONTEND=noninteractive
    # The package lists of a fresh machine may be empty or stale; one update per run.
    if [ -z "${setup_apt_updated:-}" ]; then
        apt-get update
        setup_apt_updated=1
    fi
    # shellcheck disable=SC2086
    apt-get install -y --no-install-recommends $missing
}

cmake_generator() {
    if command -v ninja >/dev/null 2>&1; then
        echo "Ninja"
    else
        echo "Unix Makefiles"
    fi
}

configure_build() {
    local dir="$1"
    shift
    local generator
    generator="$(cmake_generator)"
    if [ -f "$dir/CMakeCache.txt" ] &&
        ! grep -qx "CMAKE_GENERATOR:INTERNAL=$generator" "$dir/CMakeCache.txt"; then
        echo "setup: $dir was made with another generator; configuring it afresh"
        rm -rf "$dir"
    fi
    cmake -S "$repo_root" -B "$dir" -G "$generator" "$@"
}
