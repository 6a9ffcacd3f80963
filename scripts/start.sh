#!/usr/bin/env bash
# start.sh: installs what Tarnwell needs, builds it, starts the launch daemon (which keeps the
# helper daemon running for the desktop user) and the tray application as that user. Run from
# the desktop session with `sudo -E` so that the application finds the display.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
[ "$(id -u)" = 0 ] || { echo "start.sh: run with sudo -E (the helper daemons run as root)" >&2; exit 1; }
"$top/scripts/setup.sh"
build=$top/build
[ -f "$build/CMakeCache.txt" ] || cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target Tarnwell tarnwelld corbeld stelvane -j "$(nproc)" >/dev/null
bin=$(dirname "$(find "$build" -name tarnwelld -type f -perm -u+x | head -n1)")
# The plug-in (the mount service and the helper) beside the program, as its installer puts it:
# without it the first run would ask to install it.
app=$build/Tarnwell/Tarnwell
ln -sfn "$bin/stelvane" "$app/stelvane"
ln -sfn "$bin/corbeld" "$app/corbeld"

# The desktop user: the one who ran sudo, else root.
uid=${SUDO_UID:-0}
gid=${SUDO_GID:-0}
runtime=${TARNWELL_RUNTIME_DIR:-/run/tarnwell}
install -d -m 0755 -o root -g root "$runtime"
# Where logind runs, it names the console user; elsewhere this file does (root's, 0644).
printf '%s\n' "$uid" > "$runtime/console-user.tmp"
chmod 0644 "$runtime/console-user.tmp"
mv "$runtime/console-user.tmp" "$runtime/console-user"

pidfile=$runtime/tarnwelld.pid
if [ -s "$pidfile" ] && kill -0 "$(cat "$pidfile")" 2>/dev/null; then
  echo "tarnwelld already runs (pid $(cat "$pidfile"))"
else
  nohup "$bin/tarnwelld" --console-user-file "$runtime/console-user" >"$runtime/tarnwelld.log" 2>&1 &
  echo $! > "$pidfile"
  echo "tarnwelld started (pid $!), log $runtime/tarnwelld.log"
fi

# The application, as the desktop user, in that user's session.
if [ "$uid" = 0 ]; then
  nohup "$app/Tarnwell" >/dev/null 2>&1 &
else
  nohup setpriv --reuid="$uid" --regid="$gid" --init-groups \
    env HOME="$(getent passwd "$uid" | cut -d: -f6)" "$app/Tarnwell" >/dev/null 2>&1 &
fi
echo "Tarnwell started: its icon is in the tray (without a tray its drive window opens)"
