#!/usr/bin/env bash
# For users of the window program.
#
#   ./run.sh                    builds it and starts it in the repository root, where its
#                               settings file "data" and its logs then live
#   ./run.sh --install [PREFIX] builds it and installs it for the desktop menu (PREFIX is
#                               ~/.local unless given); started from the menu, it keeps data
#                               and logs in ${XDG_DATA_HOME:-~/.local/share}/tarnovex
#
# Installs what is missing first (see scripts/setup.sh). The build is the program alone, in
# build-run/: no test or benchmark libraries, and warnings do not stop it, since a newer
# compiler may warn where ours does not.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/scripts/setup.sh"
cd "$repo_root"

usage="usage: ./run.sh [--install [PREFIX]]"
install_prefix=""
case "${1:-}" in
    "") ;;
    --install)
        install_prefix="${2:-${HOME:?HOME is not set; name a PREFIX}/.local}"
        [ "$#" -le 2 ] || { echo "$usage" >&2; exit 2; }
        ;;
    -h | --help)
        echo "$usage"
        exit 0
        ;;
    *)
        echo "$usage" >&2
        exit 2
        ;;
esac

# Without a display Qt can only abort, so say what is needed before building anything.
if [ -z "$install_prefix" ] && [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] &&
    [ -z "${QT_QPA_PLATFORM:-}" ]; then
    echo "run.sh: no display (DISPLAY and WAYLAND_DISPLAY are unset): TARNOVEX needs a desktop session; for a check without one, run xvfb-run ./run.sh (Debian package xvfb)." >&2
    exit 1
fi

ensure_packages qt6-base-dev cmake g++ ninja-build fonts-liberation fonts-sawarabi-gothic

configure_build build-run -DCMAKE_BUILD_TYPE=Release -DWITH_UI=ON -DWITH_TESTS=OFF \
    -DWITH_BENCH=OFF -DWARNINGS_AS_ERRORS=OFF -DWITH_SANITIZERS=OFF -DWITH_TSAN=OFF
cmake --build build-run -j "$(build_jobs)"

if [ ! -x build-run/bin/tarnovex ]; then
    echo "run.sh: build-run/bin/tarnovex was not built (is Qt 6 Widgets found?)." >&2
    exit 1
fi

if [ -n "$install_prefix" ]; then
    if ! cmake --install build-run --prefix "$install_prefix"; then
        echo "run.sh: the install into $install_prefix failed; for a folder you cannot write, run: sudo cmake --install build-run --prefix $install_prefix" >&2
        exit 1
    fi
    echo "run.sh: installed into $install_prefix. Start TARNOVEX from the desktop menu (Network) or with $install_prefix/bin/tarnovex-launch; it keeps its settings and logs in ${XDG_DATA_HOME:-$HOME/.local/share}/tarnovex."
    exit 0
fi
exec build-run/bin/tarnovex
