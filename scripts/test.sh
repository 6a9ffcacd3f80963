#!/usr/bin/env bash
# The whole test suite: set-up, a plain build and a sanitizer build, each tested with ctest; then
# the application core under ThreadSanitizer.
set -euo pipefail
[ "$(id -u)" = 0 ] || exec sudo bash "$0" "$@"
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
# The tests call python3 thousands of times: the interpreter itself, not a version manager's shim
# that starts a dozen shell scripts for every call.
py=$(python3 -c 'import sys; print(sys.executable)') && export PATH="${py%/*}:$PATH"
"$top/scripts/build.sh" "$top/build" -DTW_TESTS=ON
# A test without a limit of its own that hangs fails after 400 s rather than holding up the run.
(cd "$top/build" && ctest --output-on-failure -j "$(nproc)" --timeout 400)
"$top/scripts/build.sh" "$top/build-san" -DTW_SANITIZE=ON -DTW_TESTS=ON
(cd "$top/build-san" && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  LSAN_OPTIONS=suppressions="$top/tests/lsan.supp" \
  ctest --output-on-failure -j "$(nproc)" --timeout 400)
# The application core under ThreadSanitizer: only its targets are built, only its tests run.
cmake -S "$top" -B "$top/build-tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTW_TSAN=ON -DTW_TESTS=ON -DTW_APP=OFF >/dev/null
cmake --build "$top/build-tsan" -j "$(nproc)" --target app_core_tests drive-watch
(cd "$top/build-tsan" && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j "$(nproc)" --timeout 400 -L app-core)
