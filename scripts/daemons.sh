#!/usr/bin/env bash
# daemons.sh start|stop: runs the installed launch daemon (which keeps corbeld running) one way
# only, never two: where systemd is the init system, its unit tarnwelld.service, enabled so that it
# starts again after a reboot; elsewhere a tarnwelld of this script's own (pid in
# <runtime>/tarnwelld.pid), which `start` replaces when an upgrade has installed a new program. A
# second pair beside the first would serve the same socket, and stopping either removed it from
# under the other. Called by start.sh and uninstall.sh, as root.
#   TARNWELL_PREFIX       where Tarnwell is installed (default /usr/local)
#   TARNWELL_RUNTIME_DIR  the runtime folder (default /run/tarnwell)
#   TARNWELL_WITHOUT_SYSTEMD=1  this script's own way even where systemd runs (for tests)
set -euo pipefail
[ "$(id -u)" = 0 ] || { echo "daemons.sh: run as root" >&2; exit 1; }
prefix=${TARNWELL_PREFIX:-/usr/local}
libexec=$prefix/libexec/tarnwell
runtime=${TARNWELL_RUNTIME_DIR:-/run/tarnwell}
# The launch daemon's lock and this script's own, in a folder only root may enter: another user who
# could open them could hold them, or queue for them, and keep every later start from serving.
locks=$runtime/.locks
pidfile=$runtime/tarnwelld.pid
unit=$prefix/lib/systemd/system/tarnwelld.service

systemd_runs() { [ -z "${TARNWELL_WITHOUT_SYSTEMD:-}" ] && [ -d /run/systemd/system ]; }

# The runtime folder, root's and writable by nobody else (one that is someone else's is refused,
# not taken over: names in it may have been put there by them), and the locks' folder in it.
prepare_locks() {
  if [ -e "$runtime" ] || [ -L "$runtime" ]; then
    if [ -L "$runtime" ] || [ ! -d "$runtime" ] || [ "$(stat -c %u "$runtime")" != 0 ] ||
       (( 0$(stat -c %a "$runtime") & 022 )); then
      echo "daemons.sh: $runtime must be a folder of root's that nobody else may write to" >&2
      exit 1
    fi
  else
    install -d -m 0755 -o root -g root "$runtime"
  fi
  if [ -L "$locks" ] || { [ -e "$locks" ] && [ ! -d "$locks" ]; }; then
    echo "daemons.sh: $locks is not a folder" >&2
    exit 1
  fi
  install -d -m 0700 -o root -g root "$locks"
}

# The pid of the process that holds the lock file $1 (a launch daemon holds its lock while it
# runs), from the kernel's lock table; nothing when none does.
lock_holder() {
  local lock=$1 dev ino
  [ -e "$lock" ] || return 0
  dev=$(stat -c %d "$lock")
  ino=$(stat -c %i "$lock")
  awk -v want="$(printf '%02x:%02x:%s' $(( (dev >> 8) & 0xfff )) $(( (dev & 0xff) | ((dev >> 12) & 0xfff00) )) "$ino")" \
    '$2 == "FLOCK" && $6 == want { print $5; exit }' /proc/locks
}

# The program a process runs, as the kernel names it: "<path> (deleted)" once the file it was
# started from has been replaced (an upgrade) or removed.
program_of() { readlink "/proc/$1/exe" 2>/dev/null || true; }
# A launch daemon installed here: the program installed now, or one whose file an upgrade replaced.
# Nothing else is taken for one, whatever it holds or its name.
ours() {
  local exe
  [[ "$1" =~ ^[0-9]+$ ]] || return 1
  exe=$(program_of "$1")
  [ "$exe" = "$libexec/tarnwelld" ] || [ "$exe" = "$libexec/tarnwelld (deleted)" ]
}
# Runs the program installed now.
current() { [ "$(program_of "$1")" = "$libexec/tarnwelld" ]; }

# Ends the tarnwelld this script started, whichever of its programs it runs (it ends its corbeld;
# mounted volumes stay served); the pid file goes once nothing of ours runs under it.
stop_own() {
  local pid
  [ -s "$pidfile" ] || return 0
  pid=$(cat "$pidfile")
  if ours "$pid"; then
    kill "$pid" 2>/dev/null || true
    # It gives its helper 2 seconds to end.
    for _ in $(seq 50); do ours "$pid" || break; sleep 0.1; done
    if ours "$pid"; then
      kill -9 "$pid" 2>/dev/null || true
      for _ in $(seq 20); do ours "$pid" || break; sleep 0.1; done
    fi
    if ours "$pid"; then
      echo "daemons.sh: tarnwelld (pid $pid) does not end" >&2
      exit 1
    fi
  fi
  rm -f "$pidfile"
}

start() {
  prepare_locks
  # Two starts at once take turns.
  exec 9>"$locks/start.lock"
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
  # Ours running a program older than the one installed now (an upgrade replaced its file) is
  # ended, with its helper, and the new one started.
  if [ -s "$pidfile" ] && ours "$(cat "$pidfile")" && ! current "$(cat "$pidfile")"; then
    stop_own
  fi
  # Earlier versions kept their locks in the runtime folder itself, where anyone could open them.
  local old
  old=$(lock_holder "$runtime/tarnwelld.lock")
  if [ -z "$old" ] || ! ours "$old"; then
    rm -f "$runtime/tarnwelld.lock" "$runtime/start.lock"
    old=
  fi
  local holder
  holder=$(lock_holder "$locks/tarnwelld.lock")
  [ -n "$holder" ] || holder=$old
  if [ -n "$holder" ] && ! ours "$holder"; then
    echo "daemons.sh: $runtime is served by pid $holder ($(program_of "$holder")), not by $libexec/tarnwelld: stop that first" >&2
    exit 1
  fi
  if [ -n "$holder" ]; then
    echo "tarnwelld already runs (pid $holder, $(program_of "$holder"))"
    return
  fi
  nohup "$libexec/tarnwelld" --console-user-file "$runtime/console-user" >"$runtime/tarnwelld.log" 2>&1 9>&- &
  local pid=$!
  echo "$pid" > "$pidfile"
  # Until it holds its lock, another start would not see it.
  for _ in $(seq 50); do
    [ "$(lock_holder "$locks/tarnwelld.lock")" = "$pid" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ "$(lock_holder "$locks/tarnwelld.lock")" != "$pid" ]; then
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
