#!/usr/bin/env bash
# update-shots.sh [OUTDIR]: the update window as the product shows it, on its own Xvfb display,
# after the driver has printed its decisions against a local HTTPS server. Saves
# OUTDIR/update-window.png (default build/update-shots).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$top/build/update-shots}
if ! command -v Xvfb >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq xvfb >/dev/null
fi
[ -f "$top/build/CMakeCache.txt" ] || cmake -S "$top" -B "$top/build" -DTW_TESTS=ON >/dev/null
cmake --build "$top/build" --target update-driver -j "$(nproc)" >/dev/null
mkdir -p "$out"

tmp=$(mktemp -d)
Xvfb -displayfd 3 -screen 0 640x600x24 -nolisten tcp 3>"$tmp/display" 2>"$tmp/xvfb.log" &
xvfb=$!
trap 'kill $xvfb 2>/dev/null || true; wait $xvfb 2>/dev/null || true; rm -rf "$tmp"' EXIT
for _ in $(seq 100); do
  [ -s "$tmp/display" ] && break
  sleep 0.05
done
display=$(head -n1 "$tmp/display")
DISPLAY=":$display" QT_QPA_PLATFORM=xcb "$top/build/tests/update/update-driver" --png "$out/update-window.png"
