#!/usr/bin/env bash
# Installs what is missing, builds the window program into build/ and starts it in the
# repository root, where its settings file "data" and its logs live.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/scripts/setup.sh"
cd "$repo_root"

# The same configuration as ./test.sh, so the two share one build tree without
# reconfiguring; the test libraries are needed only to configure it.
ensure_packages qt6-base-dev cmake g++ ninja-build libgtest-dev libbenchmark-dev fonts-liberation

if ! compgen -G "src/ui/*.cpp" >/dev/null; then
    echo "run.sh: the window program is not written yet (src/ui/ holds no sources); nothing to start." >&2
    exit 1
fi

configure_build build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWARNINGS_AS_ERRORS=ON \
    -DWITH_SANITIZERS=OFF
cmake --build build -j "$(build_jobs)" --target tarnovex

if [ ! -x build/bin/tarnovex ]; then
    echo "run.sh: build/bin/tarnovex was not built (is Qt 6 Widgets found?)." >&2
    exit 1
fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
    echo "run.sh: no display found (DISPLAY and WAYLAND_DISPLAY are unset); the window needs one." >&2
fi
exec build/bin/tarnovex
