#!/usr/bin/env bash
# Builds the Debian package build-package/zantro_<version>_<arch>.deb: the
# programs and mgmt-server, their run-time files, desktop entries and icons.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ZANTRO_PACKAGE_BUILD_DIR:-$root/build-package}
jobs=${ZANTRO_JOBS:-$(nproc)}

bash "$root/scripts/deps.sh"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DZANTRO_BUILD_TESTS=OFF
targets=(mgmt-server)
for t in cumulodesk portmoor wakedesk deskhub syncview; do
  if [ -f "$root/src/$t/CMakeLists.txt" ]; then
    targets+=("$t")
  fi
done
cmake --build "$build" -j "$jobs" --target "${targets[@]}"
(cd "$build" && cpack -G DEB)
ls -1 "$build"/zantro_*.deb
