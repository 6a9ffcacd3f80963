#!/usr/bin/env bash
# uninstall.sh: removes what start.sh (or `cmake --install` and the unit) put in place: stops the
# launch daemon and its helper (disabling the systemd unit where systemd runs) and the tray
# application started from this clone, ends Tarnwell's own mounts, removes the installed files
# (the unit and the polkit actions included), the plug-in links beside the program, the desktop
# user's autostart entry and the runtime folders. Settings ($XDG_CONFIG_HOME/Tarnwell) and the
# clone's build folder stay. Run as `sudo -E bash scripts/uninstall.sh`, with the TARNWELL_PREFIX
# (and TARNWELL_RUNTIME_DIR, TARNWELL_MOUNT_BASE) it was installed with, if any.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
[ "$(id -u)" = 0 ] || { echo "uninstall.sh: run with sudo (the daemons run as root)" >&2; exit 1; }
prefix=${TARNWELL_PREFIX:-/usr/local}
runtime=${TARNWELL_RUNTIME_DIR:-/run/tarnwell}
mountbase=${TARNWELL_MOUNT_BASE:-/media/tarnwell}
build=$top/build
app=$build/Tarnwell/Tarnwell

TARNWELL_PREFIX=$prefix TARNWELL_RUNTIME_DIR=$runtime "$top/scripts/daemons.sh" stop

# The application started from this clone (its program, by path).
for pid in $({ find /proc -mindepth 2 -maxdepth 2 -name exe -lname "$app/Tarnwell" 2>/dev/null || true; } | cut -d/ -f3); do
  kill "$pid" 2>/dev/null || true
done

# Tarnwell's own mounts (the mount services end with them) and the system's mounts it made.
awk '{ print $5 }' /proc/self/mountinfo | while read -r point; do
  point=$(printf '%b' "$point")
  case "$point" in
    "$mountbase"/*/vexorin_ntfs_*_|"$mountbase"/*/system_*_)
      umount "$point" 2>/dev/null && rmdir "$point" 2>/dev/null ||
        echo "uninstall.sh: $point is in use and stays mounted; unmount it and run this again" >&2 ;;
  esac
done
rmdir "$mountbase"/*/vexorin_ntfs_*_ "$mountbase"/*/system_*_ 2>/dev/null || true
rmdir "$mountbase"/* "$mountbase" 2>/dev/null || true

# The installed files: as cmake --install listed them, and where it puts them by default.
{
  [ -f "$build/install_manifest.txt" ] && cat "$build/install_manifest.txt" && echo
  for program in stelvane corbeld tarnwelld tarnwell-root-helper; do echo "$prefix/libexec/tarnwell/$program"; done
  echo "$prefix/bin/ipc-call"
  echo "$prefix/lib/systemd/system/tarnwelld.service"
  echo "/usr/share/polkit-1/actions/com.vexorin.tarnwell.root-helper.policy"
  ls -d "$prefix"/lib/libPellorKit.so* "$prefix"/lib/*/libPellorKit.so* 2>/dev/null || true
} | sort -u | while read -r file; do
  [ -n "$file" ] && { [ -f "$file" ] || [ -L "$file" ]; } && rm -f "$file"
done
rmdir "$prefix/libexec/tarnwell" 2>/dev/null || true
command -v systemctl >/dev/null && [ -d /run/systemd/system ] && systemctl daemon-reload || true

# The plug-in beside the program (links to the installed programs).
for link in "$app/stelvane" "$app/corbeld"; do
  [ -L "$link" ] && rm -f "$link"
done

# The desktop user's login item, removed as that user (root touches nothing in a user's folders).
entry='${XDG_CONFIG_HOME:-$HOME/.config}/autostart/com.Vexorin.Tarnwell-website-zh.LaunchAtLoginHelper.desktop'
if [ "${SUDO_UID:-0}" != 0 ]; then
  setpriv --reuid="$SUDO_UID" --regid="${SUDO_GID:-$SUDO_UID}" --init-groups \
    env HOME="$(getent passwd "$SUDO_UID" | cut -d: -f6)" XDG_CONFIG_HOME="${XDG_CONFIG_HOME:-}" \
    sh -c "rm -f \"$entry\""
else
  sh -c "rm -f \"$entry\""
fi

rm -rf "$runtime"
echo "Tarnwell is removed (settings in ~/.config/Tarnwell are kept)"
