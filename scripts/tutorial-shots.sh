#!/usr/bin/env bash
# tutorial-shots.sh [OUTDIR]: screenshots of the first-run tutorial (every screen, its alert,
# English and Chinese), the tip under a real tray icon, the About window and the installer's FUSE
# pane (blocked, its sheet, allowed). Runs on its own Xvfb display with trayer as the tray host
# and saves PNGs into OUTDIR (default build/tutorial-shots).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$top/build/tutorial-shots}
build=${TW_BUILD_DIR:-$top/build}
for tool in Xvfb trayer; do
  if ! command -v "$tool" >/dev/null; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq xvfb trayer >/dev/null
  fi
done
[ -f "$build/CMakeCache.txt" ] || cmake -S "$top" -B "$build" -DTW_TESTS=ON >/dev/null
cmake --build "$build" --target tutorial_shots installer_pkg -j "$(nproc)" >/dev/null

tmp=$(mktemp -d)
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$tmp/display" 2>"$tmp/xvfb.log" &
xvfb=$!
tray=
trap 'kill $tray 2>/dev/null || true; kill $xvfb 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$tmp"' EXIT
for _ in $(seq 100); do
  [ -s "$tmp/display" ] && break
  sleep 0.05
done
export DISPLAY=":$(head -n1 "$tmp/display")"
trayer --edge top --align right --widthtype request --height 24 --SetDockType true --transparent false \
  --tint 0x2F3B4C >"$tmp/trayer.log" 2>&1 &
tray=$!
sleep 0.5
QT_QPA_PLATFORM=xcb "$build/tests/tutorial/tutorial_shots" "$out" "$build/Tarnwell/Tarnwell/Resources/installer.pkg"
