#!/usr/bin/env bash
# Load run (a measurement, not a test): builds the headless host in an optimised tree
# (build-release/), then measures through the proxy and directly against the same nginx.
# Arguments go to load.py (see --help). Loopback only; every run is bounded in time.
set -euo pipefail

# shellcheck source=../../scripts/setup.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/setup.sh"
cd "$repo_root"

ensure_packages cmake g++ ninja-build libgtest-dev nginx wrk python3

configure_build build-release -DCMAKE_BUILD_TYPE=Release -DWITH_UI=OFF -DWITH_BENCH=OFF \
    -DWITH_TESTS=ON -DWITH_SANITIZERS=OFF >/dev/null
cmake --build build-release -j "$(build_jobs)" --target tarnovex-headless

exec python3 bench/load/load.py --host build-release/bin/tarnovex-headless "$@"
