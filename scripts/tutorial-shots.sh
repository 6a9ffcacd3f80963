#!/usr/bin/env bash
# tutorial-shots.sh [OUTDIR]: screenshots of the first-run tutorial (every screen, its alert,
# English and Chinese), the tip under a real tray icon, the About window and the installer's FUSE
# pane (blocked, its sheet, allowed). Then, as root, a fresh user's first run of the real
# Tarnwell whose folder lacks the plug-in: the tutorial, the real wizard installing through the
# root helper, the FUSE pane, the settings stored with both boxes off, and the tip under the tray
# icon. Runs on its own Xvfb display with trayer as the tray host and saves PNGs into OUTDIR
# (default build/tutorial-shots). The application watches no drive on the machine.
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
cmake --build "$build" --target tutorial_shots installer_pkg Tarnwell tarnwell-setup tarnwell-root-helper \
  -j "$(nproc)" >/dev/null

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

[ "$(id -u)" = 0 ] || { echo "tutorial-shots.sh: the first run needs root (the helper installs directly)"; exit 0; }
command -v xdotool >/dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y -qq xdotool >/dev/null
command -v import >/dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y -qq imagemagick >/dev/null
# A fresh user and an application folder without its plug-in.
app=$tmp/app
mkdir -p "$app/Resources" "$tmp/config" "$tmp/run" "$tmp/media"
cp "$build/Tarnwell/Tarnwell/Tarnwell" "$build/Tarnwell/Tarnwell/tarnwell-setup" "$app/"
cp -r "$build/Tarnwell/Tarnwell/Resources/installer.pkg" "$build/Tarnwell/Tarnwell/Resources/fuse-help.html" \
  "$app/Resources/"
helper=$(find "$build" -name tarnwell-root-helper -type f -perm -u+x | head -n1)
export XDG_CONFIG_HOME=$tmp/config TARNWELL_RUNTIME_DIR=$tmp/run TARNWELL_MOUNT_BASE=$tmp/media
export TARNWELL_ROOT_HELPER=$helper QT_QPA_PLATFORM=xcb
# No drive of anyone's: this run shows the first start only (the name matches no device).
export TARNWELL_ONLY_DEVICES=$tmp/no-drive.img
"$app/Tarnwell" >"$tmp/app.log" 2>&1 &
apppid=$!
wizardpid=
trap 'kill $apppid $wizardpid 2>/dev/null || true; kill $tray 2>/dev/null || true; kill $xvfb 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$tmp"' EXIT

geometry() {  # geometry NAME: "X Y W H" of the first visible window named NAME
  local id
  for _ in $(seq 50); do
    id=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n1) && [ -n "$id" ] && break
    sleep 0.2
  done
  [ -n "$id" ] || { echo "tutorial-shots.sh: no window \"$1\"" >&2; return 1; }
  eval "$(xdotool getwindowgeometry --shell "$id")"
  echo "$X $Y $WIDTH $HEIGHT"
}
shot() {  # shot NAME X Y W H
  import -window root -crop "$4x$5+$2+$3" +repage "$out/$1.png"
  echo "$out/$1.png"
}
click() { xdotool mousemove "$1" "$2" click 1; }

sleep 6  # splash, then the install screen slides in
read -r tx ty tw th < <(geometry Tarnwell)
shot first-run-1-install "$tx" "$ty" "$tw" "$th"
click $((tx + 186)) $((ty + 507))  # Install plugin
read -r wx wy ww wh < <(geometry "Install Tarnwell Plug-in")
wizardpid=$(xdotool search --name "^Install Tarnwell Plug-in\$" getwindowpid 2>/dev/null | head -n1)
sleep 1
shot first-run-2-tutorial-installing "$tx" "$ty" "$tw" "$th"
shot first-run-3-wizard "$wx" "$wy" "$ww" "$wh"
click $((wx + ww - 60)) $((wy + wh - 24))  # Continue
sleep 0.5
click $((wx + ww - 60)) $((wy + wh - 24))  # Install
sleep 3  # installed; the FUSE pane loads FUSE and moves on by itself where the kernel has it
shot first-run-4-wizard-after-install "$wx" "$wy" "$ww" "$wh"
ls -l "$app" >"$tmp/app-folder.txt"
click $((wx + ww - 60)) $((wy + wh - 24))  # Close (or Continue)
sleep 3
shot first-run-5-video "$tx" "$ty" "$tw" "$th"
click $((tx + 186)) $((ty + 507))  # Start
sleep 2
click $((tx + 57)) $((ty + 213))  # start at login: off
click $((tx + 57)) $((ty + 248))  # mount automatically: off
sleep 0.5
shot first-run-6-settings-off "$tx" "$ty" "$tw" "$th"
click $((tx + 186)) $((ty + 507))  # complete
sleep 2
screen_w=$(xdotool getdisplaygeometry | cut -d' ' -f1)
shot first-run-7-tip-under-icon $((screen_w - 420)) 0 420 140
echo "application folder after the install:"; grep -E 'stelvane|corbeld|load_fuse' "$tmp/app-folder.txt" || true
echo "settings: $(cat "$tmp/config/Tarnwell/defaults.json" 2>/dev/null)"
if [ -e "$tmp/config/autostart" ] && ls "$tmp/config/autostart"/* >/dev/null 2>&1; then
  echo "autostart: $(ls "$tmp/config/autostart")"
else
  echo "autostart: none"
fi
