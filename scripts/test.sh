#!/usr/bin/env bash
# Installs the dependencies, builds everything the tests need and runs the
# whole suite with ctest: a Release build, then the AddressSanitizer build
# and the ThreadSanitizer build (suites named *Threads) of the engine tests
# (hlv_engine_tests, JUCE's non-GUI modules only) and the processor tests
# (hlv_tests). The window tests (hlv_ui_tests) run on a virtual X display
# (xvfb-run).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

JOBS="${HLV_JOBS:-$(nproc)}"
BUILD_DIR="${HLV_BUILD_DIR:-build}"

cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build "$BUILD_DIR" -j "$JOBS" --target hlv_engine_tests hlv_tests hlv_ui_tests hlv_hostcheck HalvoraHLV_VST3 swapkeeper swapkeeper_tests
xvfb-run -a ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS"

if [ "${HLV_SANITIZERS:-1}" = "1" ]; then
  # Not "Release": JUCE's recommended flags add -O3 there, which would triple
  # the instrumented compile for no gain in what the sanitizers find.
  SANITIZER_CONFIG=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG")
  cmake -S . -B "$BUILD_DIR-asan" -G Ninja "${SANITIZER_CONFIG[@]}" -DHLV_SANITIZE=address
  cmake --build "$BUILD_DIR-asan" -j "$JOBS" --target hlv_engine_tests hlv_tests hlv_ui_tests swapkeeper_tests
  # The ten-second automation runs count allocations, which the Release run
  # already does; instrumented, they would take a third of the sanitizer run.
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    xvfb-run -a ctest --test-dir "$BUILD_DIR-asan" --output-on-failure -j "$JOBS" -R '^hlv_|\.' -E 'Bench|HostCheck|TenSecondsOfAutomation'

  cmake -S . -B "$BUILD_DIR-tsan" -G Ninja "${SANITIZER_CONFIG[@]}" -DHLV_SANITIZE=thread
  cmake --build "$BUILD_DIR-tsan" -j "$JOBS" --target hlv_engine_tests hlv_tests
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    ctest --test-dir "$BUILD_DIR-tsan" --output-on-failure -j "$JOBS" -R 'Threads\.'
fi
