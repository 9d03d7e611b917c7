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

# Each step's wall time, printed as it ends and again as a summary.
timings=()
step_started=$SECONDS
step() {
  local name="$1"; shift
  step_started=$SECONDS
  "$@"
  local took=$((SECONDS - step_started))
  timings+=("$(printf '%-28s %5d s' "$name" "$took")")
  echo "test.sh: $name took $took s"
}
print_timings() {
  echo "test.sh: time per step"
  printf '  %s\n' "${timings[@]}"
  echo "  total                        $SECONDS s"
}
trap print_timings EXIT

# cmake_build DIR CONFIGURE-OPTIONS... -- TARGETS...
cmake_build() {
  local dir="$1"; shift
  local options=()
  while [ "$1" != "--" ]; do options+=("$1"); shift; done
  shift
  cmake -S . -B "$dir" -G Ninja "${options[@]}"
  cmake --build "$dir" -j "$JOBS" --target "$@"
}

step "Release build" cmake_build "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -- \
  hlv_engine_tests hlv_tests hlv_ui_tests hlv_hostcheck HalvoraHLV_VST3 swapkeeper swapkeeper_tests
step "Release tests" xvfb-run -a ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS"

if [ "${HLV_SANITIZERS:-1}" = "1" ]; then
  # Not "Release": JUCE's recommended flags add -O3 there, which would triple
  # the instrumented compile for no gain in what the sanitizers find.
  SANITIZER_CONFIG=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG")
  step "AddressSanitizer build" cmake_build "$BUILD_DIR-asan" "${SANITIZER_CONFIG[@]}" -DHLV_SANITIZE=address -- \
    hlv_engine_tests hlv_tests hlv_ui_tests swapkeeper_tests hlv_hostcheck HalvoraHLV_VST3
  # The ten-second automation runs count allocations, which the Release run
  # already does; instrumented, they would take a third of the sanitizer run.
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    step "AddressSanitizer tests" xvfb-run -a ctest --test-dir "$BUILD_DIR-asan" --output-on-failure -j "$JOBS" -R '^hlv_|\.' -E 'Bench|TenSecondsOfAutomation'

  step "ThreadSanitizer build" cmake_build "$BUILD_DIR-tsan" "${SANITIZER_CONFIG[@]}" -DHLV_SANITIZE=thread -- \
    hlv_engine_tests hlv_tests
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    step "ThreadSanitizer tests" ctest --test-dir "$BUILD_DIR-tsan" --output-on-failure -j "$JOBS" -R 'Threads\.'
fi
