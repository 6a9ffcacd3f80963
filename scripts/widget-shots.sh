#!/usr/bin/env bash
# widget-shots.sh [OUTDIR]: real screenshots of every widget of the kit. Builds the demo, runs it
# on its own Xvfb display and saves PNGs into OUTDIR (default build/widget-shots).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$top/build/widget-shots}
if ! command -v Xvfb >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq xvfb >/dev/null
fi
[ -f "$top/build/CMakeCache.txt" ] || cmake -S "$top" -B "$top/build" -DTW_TESTS=ON >/dev/null
cmake --build "$top/build" --target widget_shots -j "$(nproc)" >/dev/null

tmp=$(mktemp -d)
Xvfb -displayfd 3 -screen 0 640x500x24 -nolisten tcp 3>"$tmp/display" 2>"$tmp/xvfb.log" &
xvfb=$!
trap 'kill $xvfb 2>/dev/null || true; wait $xvfb 2>/dev/null || true; rm -rf "$tmp"' EXIT
for _ in $(seq 100); do
  [ -s "$tmp/display" ] && break
  sleep 0.05
done
display=$(head -n1 "$tmp/display")
DISPLAY=":$display" QT_QPA_PLATFORM=xcb "$top/build/tests/widgets/widget_shots" "$out"
