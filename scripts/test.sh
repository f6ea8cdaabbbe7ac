#!/usr/bin/env bash
# Installs the dependencies, builds the whole suite in a fresh build directory
# and runs every test.
#
#   scripts/test.sh              normal build in build-test/
#   scripts/test.sh --sanitize   AddressSanitizer and UndefinedBehaviorSanitizer
#                                build in build-sanitize/ (kept between runs)
#   scripts/test.sh --sanitize -R REGEX   only the tests whose name matches
#   scripts/test.sh --tsan       ThreadSanitizer build of the viewer's test
#                                programs in build-tsan/ (kept between runs)
# Arguments after the options go to ctest. ZANTRO_SANITIZE_TARGETS="t1 t2 ..."
# builds only those test programs (and what they need) and runs their tests;
# ZANTRO_TSAN_TARGETS does the same for --tsan (default: every viewer test program).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
sanitize=0
tsan=0
if [ "${1:-}" = "--sanitize" ]; then
  sanitize=1
  shift
elif [ "${1:-}" = "--tsan" ]; then
  tsan=1
  shift
fi

# The viewer's test programs; the window and listen tests are among them, as
# they drive the session's thread from the GUI thread.
tsan_default_targets="test_syncview_core test_syncview_session test_syncview_flood
  test_syncview_exitstatus test_syncview_core_integration test_syncview_xvnc_encodings
  syncview_decoders_tests syncview_zywrle_portable_tests syncview_decoders_xvnc
  test_syncview_emulator_encodings test_syncview_zywrle_session
  test_syncview_extras test_syncview_extras_integration
  test_syncview_filetransfer test_syncview_filetransfer_window
  test_syncview_options test_syncview_plugin
  test_syncview_window test_syncview_window_integration"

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
elif [ $tsan -eq 1 ]; then
  build=${ZANTRO_TSAN_BUILD_DIR:-$root/build-tsan}
  flags="-fsanitize=thread -fno-omit-frame-pointer"
  # Kept between runs, like the other sanitizer build. Unoptimised, with
  # line tables only: on few shared cores the build is what takes the time,
  # and reports still name file and line.
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DCMAKE_C_FLAGS=$flags" "-DCMAKE_CXX_FLAGS=$flags" \
    "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O0 -g1 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O0 -g1 -DNDEBUG" \
    "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread" \
    "-DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread" \
    "-DCMAKE_MODULE_LINKER_FLAGS=-fsanitize=thread"
  # A reported race fails its test (exit status 66). The suppressions cover
  # only Qt's own hand-offs between threads, which the sanitizer cannot see.
  # The tests start their peers with fork and exec while other threads run
  # (tests/support/ChildProgram.h); die_after_fork=0 lets those children live.
  supp="$root/tests/syncview/tsan.supp"
  [ -f "$supp" ] || { echo "missing $supp" >&2; exit 1; }
  export TSAN_OPTIONS="suppressions=$supp:second_deadlock_stack=1:history_size=7:die_after_fork=0${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
  ZANTRO_SANITIZE_TARGETS=${ZANTRO_TSAN_TARGETS:-$tsan_default_targets}
else
  build=${ZANTRO_TEST_BUILD_DIR:-$root/build-test}
  rm -rf "$build"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
only=()
if [ $sanitize -eq 1 ] || [ $tsan -eq 1 ]; then :; else ZANTRO_SANITIZE_TARGETS=; fi
if [ -n "${ZANTRO_SANITIZE_TARGETS:-}" ]; then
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
