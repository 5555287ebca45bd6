#!/usr/bin/env bash
# Installs what is missing, builds the whole project with the sanitizers (the benchmarks too, so
# they cannot rot; none is run) and runs every test.
#
# --tsan: builds with ThreadSanitizer instead, in its own folder (RAVLIN_TSAN_BUILD, default
# build/tsan; no benchmarks), and runs only the tests of the threaded code: channels and watch
# (common), the capture engine (audio-capture), the command layer (commands) and the upload worker
# (uploads), without x11 and slow. Arguments after the flag still go to ctest; a -L or -LE there
# replaces the one of the script (ctest keeps the last).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
tsan=false
if [[ ${1:-} == --tsan ]]; then
  tsan=true
  shift
fi
bash "$root/scripts/install-deps.sh"

jobs=$(nproc)
if $tsan; then
  build="${RAVLIN_TSAN_BUILD:-$root/build/tsan}"
  options=(-DRAVLIN_TSAN=ON -DRAVLIN_BENCHMARKS=OFF)
  selection=(-L '^(common|audio-capture|commands|uploads)$' -LE '^(x11|slow)$')
  export TSAN_OPTIONS=${TSAN_OPTIONS:-suppressions=$root/scripts/tsan.supp:second_deadlock_stack=1}
else
  build="${RAVLIN_TEST_BUILD:-$root/build/test}"
  options=(-DRAVLIN_SANITIZE=ON -DRAVLIN_BENCHMARKS=ON)
  selection=()
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
  export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$root/scripts/lsan.supp:print_suppressions=0}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${options[@]}" >/dev/null
cmake --build "$build" -j "$jobs"

cd "$build"
ctest --output-on-failure --no-tests=error -j "$jobs" "${selection[@]}" "$@"
