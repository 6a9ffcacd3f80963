#!/usr/bin/env bash
# The whole test suite: set-up, a plain build and a sanitizer build, each tested with ctest.
set -euo pipefail
[ "$(id -u)" = 0 ] || exec sudo bash "$0" "$@"
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
"$top/scripts/build.sh" "$top/build" -DTW_TESTS=ON
(cd "$top/build" && ctest --output-on-failure -j "$(nproc)")
"$top/scripts/build.sh" "$top/build-san" -DTW_SANITIZE=ON -DTW_TESTS=ON
(cd "$top/build-san" && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  LSAN_OPTIONS=suppressions="$top/tests/lsan.supp" \
  ctest --output-on-failure -j "$(nproc)")
