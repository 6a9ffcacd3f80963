#!/usr/bin/env bash
# ui-e2e-test.sh WALK: runs the walk through the real windows on an Xvfb display of its own.
# Skipped (77) without root or Xvfb; the walk skips itself without its tools.
set -euo pipefail
walk=$1
[ "$(id -u)" = 0 ] || { echo "SKIPPED: needs root"; exit 77; }
command -v Xvfb >/dev/null || { echo "SKIPPED: needs Xvfb"; exit 77; }
tmp=$(mktemp -d /tmp/tw-ui-e2e-XXXXXX)
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$tmp/display" 2>"$tmp/xvfb.log" &
xvfb=$!
trap 'kill $xvfb 2>/dev/null || true; wait $xvfb 2>/dev/null || true; rm -rf "$tmp"' EXIT
for _ in $(seq 200); do [ -s "$tmp/display" ] && break; sleep 0.05; done
[ -s "$tmp/display" ] || { cat "$tmp/xvfb.log"; exit 1; }
status=0
DISPLAY=":$(head -n1 "$tmp/display")" QT_QPA_PLATFORM=xcb "$walk" || status=$?
exit $status
