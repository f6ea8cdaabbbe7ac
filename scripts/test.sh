#!/usr/bin/env bash
# Installs the dependencies, builds the whole suite in a fresh build directory
# and runs every test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ZANTRO_TEST_BUILD_DIR:-$root/build-test}

bash "$root/scripts/deps.sh"

rm -rf "$build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$(nproc)"

export QT_QPA_PLATFORM=offscreen
cd "$build"
ctest --output-on-failure -j "$(nproc)" --timeout 300
