#!/usr/bin/env bash
# Load run (a measurement, not a test): builds the headless host in an optimised tree
# (build-release/), then measures it, three peer proxies (Privoxy, tinyproxy, Squid) and the
# same nginx reached directly. Arguments go to load.py (see --help); with --tunnel first, the
# rest go to tunnel.py, which measures a TLS nginx through the CONNECT tunnels instead; with
# --inspect first, to inspection.py, which measures the proxies that end TLS and filter inside it
# (Privoxy's https inspection, mitmproxy). Both drive TLS with the C++ client tls_load.cpp.
# Loopback only; every run is bounded in time.
set -euo pipefail

# shellcheck source=../../scripts/setup.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/setup.sh"
cd "$repo_root"

ensure_packages cmake g++ ninja-build libgtest-dev nginx wrk python3 openssl libssl-dev

script=bench/load/load.py
peer_packages=(privoxy tinyproxy squid)
if [ "${1:-}" = "--tunnel" ]; then
    script=bench/load/tunnel.py
    shift
elif [ "${1:-}" = "--inspect" ]; then
    script=bench/load/inspection.py
    peer_packages=(privoxy mitmproxy)
    shift
fi

# The peers are only programs for load.py to start: their packages' services must never start
# or stay enabled. invoke-rc.d and deb-systemd-invoke ask /usr/sbin/policy-rc.d first, and 101
# means "not allowed", so a temporary one covers the install; one that was there already (a
# container's) is left as it is.
peer_processes() {
    local name
    for name in privoxy tinyproxy squid mitmdump; do
        pgrep -x "$name" || true
    done
}
policy_file=/usr/sbin/policy-rc.d
missing_peers="$(missing_packages "${peer_packages[@]}" | tr '\n' ' ')"
missing_peers="${missing_peers% }"
if [ -n "$missing_peers" ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "setup: these packages are missing: $missing_peers" >&2
        echo "setup: install them with their services kept from starting, then run this again:" >&2
        if [ -e "$policy_file" ]; then
            echo "sudo apt-get update && sudo apt-get install -y --no-install-recommends $missing_peers" >&2
        else
            printf "%s\n" "sudo sh -c 'printf \"#!/bin/sh\\nexit 101\\n\" > $policy_file && chmod 755 $policy_file && apt-get update && apt-get install -y --no-install-recommends $missing_peers; rm -f $policy_file'" >&2
        fi
        exit 1
    fi
    placed_policy=""
    if [ ! -e "$policy_file" ]; then
        printf '#!/bin/sh\n# bench/load/run.sh: no service starts while the peer proxies install.\nexit 101\n' \
            >"$policy_file"
        chmod 755 "$policy_file"
        placed_policy=1
        trap 'rm -f "$policy_file"' EXIT INT TERM
    fi
    before="$(peer_processes)"
    # shellcheck disable=SC2086
    ensure_packages $missing_peers
    if [ -n "$placed_policy" ]; then
        rm -f "$policy_file"
        trap - EXIT INT TERM
    fi
    for service in $missing_peers; do
        update-rc.d "$service" disable >/dev/null 2>&1 || true
        if command -v deb-systemd-helper >/dev/null 2>&1; then
            deb-systemd-helper disable "$service.service" >/dev/null 2>&1 || true
        fi
    done
    after="$(peer_processes)"
    started="$(comm -13 <(sort <<<"$before") <(sort <<<"$after") | tr '\n' ' ')"
    if [ -n "${started// /}" ]; then
        echo "setup: the install started peer processes despite $policy_file: pids $started" >&2
        echo "setup: load.py uses its own ports, so they do not disturb the run; stop their services by hand" >&2
    fi
fi

configure_build build-release -DCMAKE_BUILD_TYPE=Release -DWITH_UI=OFF -DWITH_BENCH=OFF \
    -DWITH_TESTS=ON -DWITH_SANITIZERS=OFF >/dev/null
cmake --build build-release -j "$(build_jobs)" --target tarnovex-headless

client=()
if [ "$script" != bench/load/load.py ]; then
    # One small file with no part of the program in it: built beside the host, only when its
    # source is newer.
    if [ ! -x build-release/bin/tls_load ] || [ bench/load/tls_load.cpp -nt build-release/bin/tls_load ]; then
        g++ -std=c++20 -O2 -Wall -Wextra -pthread bench/load/tls_load.cpp \
            -o build-release/bin/tls_load -lssl -lcrypto
    fi
    client=(--client build-release/bin/tls_load)
fi

exec python3 "$script" --host build-release/bin/tarnovex-headless "${client[@]}" "$@"
