#!/usr/bin/env bash
# daemons.sh start|stop: runs the installed launch daemon (which keeps corbeld running) one way
# only, never two: where systemd is the init system, its unit tarnwelld.service, enabled so that it
# starts again after a reboot; elsewhere a tarnwelld of this script's own (pid in
# <runtime>/tarnwelld.pid). A second pair beside the first would serve the same socket, and stopping
# either removed it from under the other. Called by start.sh and uninstall.sh, as root.
#   TARNWELL_PREFIX       where Tarnwell is installed (default /usr/local)
#   TARNWELL_RUNTIME_DIR  the runtime folder (default /run/tarnwell)
#   TARNWELL_WITHOUT_SYSTEMD=1  this script's own way even where systemd runs (for tests)
set -euo pipefail
[ "$(id -u)" = 0 ] || { echo "daemons.sh: run as root" >&2; exit 1; }
prefix=${TARNWELL_PREFIX:-/usr/local}
libexec=$prefix/libexec/tarnwell
runtime=${TARNWELL_RUNTIME_DIR:-/run/tarnwell}
pidfile=$runtime/tarnwelld.pid
unit=$prefix/lib/systemd/system/tarnwelld.service

systemd_runs() { [ -z "${TARNWELL_WITHOUT_SYSTEMD:-}" ] && [ -d /run/systemd/system ]; }

# The pid of the tarnwelld that holds <runtime>/tarnwelld.lock (each holds it while it runs, so
# there is at most one), from the kernel's lock table; nothing when none runs.
lock_holder() {
  local lock=$runtime/tarnwelld.lock dev ino
  [ -e "$lock" ] || return 0
  dev=$(stat -c %d "$lock")
  ino=$(stat -c %i "$lock")
  awk -v want="$(printf '%02x:%02x:%s' $(( (dev >> 8) & 0xfff )) $(( (dev & 0xff) | ((dev >> 12) & 0xfff00) )) "$ino")" \
    '$2 == "FLOCK" && $6 == want { print $5; exit }' /proc/locks
}

# Ends the tarnwelld this script started (it ends its corbeld; mounted volumes stay served).
stop_own() {
  local pid
  [ -s "$pidfile" ] || return 0
  pid=$(cat "$pidfile")
  if [ "$(basename "$(readlink "/proc/$pid/exe" 2>/dev/null)")" = tarnwelld ]; then
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  fi
  rm -f "$pidfile"
}

start() {
  install -d -m 0755 -o root -g root "$runtime"
  # Two starts at once take turns.
  exec 9>"$runtime/start.lock"
  flock 9
  if systemd_runs; then
    stop_own
    [ -f "$unit" ] || { echo "daemons.sh: $unit is not installed" >&2; exit 1; }
    # A unit outside systemd's folders (another prefix) is linked in.
    local known
    known=$(systemctl show -P FragmentPath tarnwelld.service 2>/dev/null || true)
    if [ -z "$known" ] || [ "$(readlink -f "$known")" != "$(readlink -f "$unit")" ]; then
      systemctl link --force "$unit" >/dev/null
    fi
    systemctl daemon-reload
    systemctl enable tarnwelld.service >/dev/null
    # Restarted, so that newly installed programs run; the mounted volumes stay served.
    systemctl restart tarnwelld.service
    echo "tarnwelld runs as the systemd unit tarnwelld.service (enabled; log: journalctl -u tarnwelld)"
    return
  fi
  local holder
  holder=$(lock_holder)
  # One of ours that runs another program than the one installed now (an older one) is ended.
  if [ -n "$holder" ] && [ "$holder" = "$(cat "$pidfile" 2>/dev/null)" ] &&
     [ "$(readlink "/proc/$holder/exe")" != "$libexec/tarnwelld" ]; then
    stop_own
    holder=$(lock_holder)
  fi
  if [ -n "$holder" ]; then
    echo "tarnwelld already runs (pid $holder, $(readlink "/proc/$holder/exe" 2>/dev/null || echo '?'))"
    return
  fi
  nohup "$libexec/tarnwelld" --console-user-file "$runtime/console-user" >"$runtime/tarnwelld.log" 2>&1 9>&- &
  local pid=$!
  echo "$pid" > "$pidfile"
  # Until it holds its lock, another start would not see it.
  for _ in $(seq 50); do
    [ "$(lock_holder)" = "$pid" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ "$(lock_holder)" != "$pid" ]; then
    echo "tarnwelld did not start; see $runtime/tarnwelld.log" >&2
    exit 1
  fi
  echo "tarnwelld started (pid $pid) from $libexec, log $runtime/tarnwelld.log"
}

stop() {
  if systemd_runs; then
    systemctl disable --now tarnwelld.service >/dev/null 2>&1 || true
    # The link `start` made for a unit of another prefix.
    [ -L /etc/systemd/system/tarnwelld.service ] && rm -f /etc/systemd/system/tarnwelld.service
    systemctl daemon-reload
  fi
  stop_own
}

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  *) echo "usage: daemons.sh start|stop" >&2; exit 2 ;;
esac
