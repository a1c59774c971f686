#!/usr/bin/env bash
# Builds everything and runs every test suite twice: once in an optimised build with warnings
# as errors (build/), once under AddressSanitizer and UndefinedBehaviorSanitizer (build-asan/).
# Then runs the unit and integration suites, the ones that drive the engine's threads, a third
# time under ThreadSanitizer (build-tsan/). Installs what is missing first (see
# scripts/setup.sh). Exits non-zero when anything fails. Its last line names every suite that
# skipped tests, and why (a missing vectors folder, a program that is not installed).
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/scripts/setup.sh"
cd "$repo_root"

# openssl makes the test CA and certificates of the TLS origin, certutil (libnss3-tools) the
# browser's certificate database that trusts that CA; libssl-dev holds the headers of the TLS
# library that the inspecting mode builds on. lintian and appstreamcli (appstream) judge the
# Debian package and its AppStream record in the install tests.
ensure_packages qt6-base-dev cmake g++ ninja-build libgtest-dev libbenchmark-dev \
    nginx curl chromium python3 fonts-liberation fonts-sawarabi-gothic desktop-file-utils dpkg-dev \
    openssl libnss3-tools libssl-dev lintian appstream

jobs="$(build_jobs)"
started=$SECONDS
# No display on CI: the window tests use Qt's offscreen platform.
export QT_QPA_PLATFORM=offscreen

# Each ctest run records its tests for the closing list of skipped suites; the skip messages
# are in the output of tests that passed, which ctest otherwise cuts short.
run_ctest() {
    rm -f ctest-junit.xml
    ctest -j "$jobs" --output-on-failure --output-junit "$PWD/ctest-junit.xml" \
        --test-output-size-passed 16384 "$@"
}

echo "== build (RelWithDebInfo, warnings are errors)"
configure_build build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWARNINGS_AS_ERRORS=ON \
    -DWITH_SANITIZERS=OFF
cmake --build build -j "$jobs"

status=0
echo "== tests"
(cd build && run_ctest) || status=1

echo "== build under AddressSanitizer + UndefinedBehaviorSanitizer"
configure_build build-asan -DCMAKE_BUILD_TYPE=Debug -DWARNINGS_AS_ERRORS=ON \
    -DWITH_SANITIZERS=ON -DWITH_BENCH=OFF
cmake --build build-asan -j "$jobs"

echo "== tests under AddressSanitizer + UndefinedBehaviorSanitizer ($((SECONDS - started))s so far)"
(
    cd build-asan
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
    export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
    run_ctest
) || status=1

# The window and end-to-end suites stay out: the first runs on Qt's threads, which are not
# instrumented, and the second mostly waits on other programs; the unit and integration suites
# already drive every thread the core starts.
echo "== build under ThreadSanitizer (core, unit and integration suites)"
configure_build build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWARNINGS_AS_ERRORS=ON \
    -DWITH_SANITIZERS=OFF -DWITH_TSAN=ON -DWITH_UI=OFF -DWITH_BENCH=OFF -DWITH_E2E=OFF
cmake --build build-tsan -j "$jobs"

echo "== tests under ThreadSanitizer ($((SECONDS - started))s so far)"
(
    cd build-tsan
    export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$repo_root/tests/tsan.supp"
    run_ctest -L '^(unit|integration)$'
) || status=1

# ctest's own summary stays just above these lines.
if [ "$status" -ne 0 ]; then
    echo "test.sh: FAILED (see the ctest output above), after $((SECONDS - started))s"
fi
python3 scripts/skipped_suites.py build=build/ctest-junit.xml \
    build-asan=build-asan/ctest-junit.xml build-tsan=build-tsan/ctest-junit.xml || true
exit "$status"
