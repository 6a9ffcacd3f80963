#!/usr/bin/env bash
# start.sh: installs what Tarnwell needs, builds it, installs the daemons and the mount service
# (`cmake --install`, into folders only root may change), starts the installed launch daemon
# (which keeps the helper daemon running for the desktop user) and the tray application as that
# user. Run from the desktop session with `sudo -E` so that the application finds the display.
# TARNWELL_PREFIX (default /usr/local) is where it installs. The launch daemon runs one way only
# (scripts/daemons.sh); `sudo -E bash scripts/uninstall.sh` removes everything again.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
[ "$(id -u)" = 0 ] || { echo "start.sh: run with sudo -E (the helper daemons run as root)" >&2; exit 1; }
"$top/scripts/setup.sh"
prefix=${TARNWELL_PREFIX:-/usr/local}
build=$top/build
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
cmake --build "$build" --target Tarnwell tarnwelld corbeld stelvane ipc-call tarnwell-root-helper PellorKit \
  -j "$(nproc)" >/dev/null

# Root runs nothing from the clone: a clone is its user's, who could swap any program in it. The
# daemons run only programs that are root's in folders only root may change, up to /.
libexec=$prefix/libexec/tarnwell
umask 022
cmake --install "$build" >/dev/null
path=$libexec
while :; do
  read -r owner mode < <(stat -c '%u %a' "$path")
  if [ "$owner" != 0 ] || [ $(( 8#$mode & 8#022 )) != 0 ]; then
    echo "start.sh: $path may be changed by others than root, so the daemons would refuse what is installed there;" \
         "choose another folder with TARNWELL_PREFIX" >&2
    exit 1
  fi
  [ "$path" = / ] && break
  path=$(dirname "$path")
done

# The plug-in (the mount service and the helper) beside the program, as its installer puts it:
# without it the first run would ask to install it.
app=$build/Tarnwell/Tarnwell
ln -sfn "$libexec/stelvane" "$app/stelvane"
ln -sfn "$libexec/corbeld" "$app/corbeld"

# The desktop user: the one who ran sudo, else root.
uid=${SUDO_UID:-0}
gid=${SUDO_GID:-0}
runtime=${TARNWELL_RUNTIME_DIR:-/run/tarnwell}
install -d -m 0755 -o root -g root "$runtime"
# Where logind runs, it names the console user; elsewhere this file does (root's, 0644).
printf '%s\n' "$uid" > "$runtime/console-user.tmp"
chmod 0644 "$runtime/console-user.tmp"
mv "$runtime/console-user.tmp" "$runtime/console-user"

# The launch daemon, one way only: systemd's unit where systemd runs (enabled, so it comes back
# after a reboot), else its own; never a second one beside the first.
TARNWELL_PREFIX=$prefix TARNWELL_RUNTIME_DIR=$runtime "$top/scripts/daemons.sh" start

# The application, as the desktop user, in that user's session.
if [ "$uid" = 0 ]; then
  nohup "$app/Tarnwell" >/dev/null 2>&1 &
else
  nohup setpriv --reuid="$uid" --regid="$gid" --init-groups \
    env HOME="$(getent passwd "$uid" | cut -d: -f6)" "$app/Tarnwell" >/dev/null 2>&1 &
fi
echo "Tarnwell started: its icon is in the tray (without a tray its drive window opens)"
