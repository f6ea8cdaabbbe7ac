#!/usr/bin/env bash
# Installs the dependencies, builds the whole suite in a fresh build directory
# and runs every test.
#
#   scripts/test.sh              normal build in build-test/
#   scripts/test.sh --sanitize   AddressSanitizer and UndefinedBehaviorSanitizer
#                                build in build-sanitize/ (kept between runs)
#   scripts/test.sh --sanitize -R REGEX   only the tests whose name matches
# Arguments after the options go to ctest. ZANTRO_SANITIZE_TARGETS="t1 t2 ..."
# builds only those test programs (and what they need) and runs their tests.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
sanitize=0
if [ "${1:-}" = "--sanitize" ]; then
  sanitize=1
  shift
fi

bash "$root/scripts/deps.sh"

if [ $sanitize -eq 1 ]; then
  build=${ZANTRO_SANITIZE_BUILD_DIR:-$root/build-sanitize}
  flags="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"
  # Kept between runs: the flags make every object differ from a normal build.
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DCMAKE_C_FLAGS=$flags" "-DCMAKE_CXX_FLAGS=$flags" \
    "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined" \
    "-DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=address,undefined" \
    "-DCMAKE_MODULE_LINKER_FLAGS=-fsanitize=address,undefined"
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=0:check_initialization_order=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
  export LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
else
  build=${ZANTRO_TEST_BUILD_DIR:-$root/build-test}
  rm -rf "$build"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
only=()
if [ $sanitize -eq 1 ] && [ -n "${ZANTRO_SANITIZE_TARGETS:-}" ]; then
  known=$(ninja -C "$build" -t targets all | sed 's/:.*//')
  for t in $ZANTRO_SANITIZE_TARGETS; do
    if grep -qx "$t" <<<"$known"; then
      only+=("$t")
    fi
  done
fi
if [ ${#only[@]} -gt 0 ]; then
  cmake --build "$build" -j "$(nproc)" --target "${only[@]}"
  # The tests of the programs not built are left out.
  set -- -E '_NOT_BUILT$' "$@"
else
  cmake --build "$build" -j "$(nproc)"
fi

export QT_QPA_PLATFORM=offscreen
cd "$build"
ctest --output-on-failure -j "$(nproc)" --timeout 300 "$@"
