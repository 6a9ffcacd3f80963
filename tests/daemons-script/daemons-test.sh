#!/usr/bin/env bash
# daemons-test.sh DAEMONS_SH TARNWELLD CORBELD STELVANE: installs the daemons into a prefix of
# root's own, runs `daemons.sh start` (this script's own way, as where systemd does not run) again
# and again, two at once, and beside a launch daemon started by hand, and counts the pairs.
set -euo pipefail
[ "$(id -u)" = 0 ] || { echo "needs root"; exit 77; }
command -v flock >/dev/null || { echo "needs flock"; exit 77; }
command -v setpriv >/dev/null || { echo "needs setpriv"; exit 77; }
script=$1
top=$(mktemp -d /run/tw-daemons-XXXXXX)
chmod 0755 "$top"
prefix=$top/prefix
libexec=$prefix/libexec/tarnwell
install -d -m 0755 "$libexec" "$top/run" "$top/mnt" "$top/images"
install -m 0755 "$2" "$3" "$4" "$libexec/"
printf '4242\n' > "$top/run/console-user"
export TARNWELL_PREFIX=$prefix TARNWELL_RUNTIME_DIR=$top/run TARNWELL_MOUNT_BASE=$top/mnt \
  TARNWELL_ONLY_DEVICES=$top/images/ TARNWELL_WITHOUT_SYSTEMD=1
fail() { echo "FAIL: $*" >&2; cat "$top/run/tarnwelld.log" >&2 2>/dev/null || true; exit 1; }

# The processes running a program installed here (the only ones this test ends).
# (find answers 1 for processes that end while it looks.)
# A program replaced since it started (an upgrade) reads "<path> (deleted)".
running() {
  { find /proc -mindepth 2 -maxdepth 2 -name exe \( -lname "$libexec/$1" -o -lname "$libexec/$1 (deleted)" \) \
      2>/dev/null || true; } | cut -d/ -f3
}
count() { running "$1" | wc -l; }
cleanup() {
  "$script" stop >/dev/null 2>&1 || true
  for program in tarnwelld corbeld; do for pid in $(running $program); do kill -9 "$pid" 2>/dev/null || true; done; done
  rm -rf "$top"
}
trap cleanup EXIT
# A helper serves the console user.
served() {
  for _ in $(seq 100); do [ "$(count corbeld)" = 1 ] && [ -S "$top/run/4242/tarnwell_cn_c2s" ] && return 0; sleep 0.1; done
  return 1
}
# Exactly one launch daemon and one helper, and it stays so for a while (the keep-alive checks
# every 3 seconds).
one_pair() {
  local why=$1
  served || true
  for _ in 1 2 3 4; do
    [ "$(count tarnwelld)" = 1 ] || fail "$why: $(count tarnwelld) launch daemons"
    [ "$(count corbeld)" = 1 ] || fail "$why: $(count corbeld) helpers"
    sleep 1
  done
  [ -S "$top/run/4242/tarnwell_cn_c2s" ] || fail "$why: the helper's socket is gone"
}

out=$("$script" start) || fail "the first start"
case "$out" in "tarnwelld started (pid "*) ;; *) fail "first start said: $out" ;; esac
one_pair "one start"
first=$(running tarnwelld)

out=$("$script" start) || fail "the second start"
[ "$out" = "tarnwelld already runs (pid $first, $libexec/tarnwelld)" ] || fail "second start said: $out"
one_pair "a second start"

"$script" stop
for _ in $(seq 50); do [ "$(count tarnwelld)$(count corbeld)" = 00 ] && break; sleep 0.1; done
[ "$(count tarnwelld)$(count corbeld)" = 00 ] || fail "stop left $(count tarnwelld) launch daemons, $(count corbeld) helpers"

# Two starts at the same moment.
"$script" start >"$top/a.out" & a=$!
"$script" start >"$top/b.out" & b=$!
wait $a || fail "one of two starts at once"
wait $b || fail "the other of two starts at once"
[ "$(grep -c '^tarnwelld started' "$top/a.out" "$top/b.out" | awk -F: '{ n += $2 } END { print n }')" = 1 ] ||
  fail "two starts at once: $(cat "$top/a.out" "$top/b.out")"
one_pair "two starts at once"
"$script" stop

# A launch daemon started another way (as systemd's unit would): no second pair beside it.
nohup "$libexec/tarnwelld" --console-user-file "$top/run/console-user" >"$top/by-hand.log" 2>&1 &
byhand=$!
for _ in $(seq 100); do [ -S "$top/run/4242/tarnwell_cn_c2s" ] && break; sleep 0.1; done
out=$("$script" start) || fail "the start beside one started by hand"
[ "$out" = "tarnwelld already runs (pid $byhand, $libexec/tarnwelld)" ] || fail "start beside one by hand said: $out"
one_pair "a start beside one started by hand"
# Stopping ours ends nothing that is not ours.
"$script" stop
one_pair "a stop beside one started by hand"
kill "$byhand"
wait "$byhand" || true

# Another local user (4243) asks for a lock on every file of the runtime folder they can open (a
# read-only open is enough for flock) and on the names of the locks, and waits for them: the
# restart that follows serves all the same, at once, and nothing of theirs is taken for ours.
"$script" start >/dev/null || fail "the start before another user's locks"
served || fail "the start before another user's locks: no helper"
others=()
for file in $(find "$top/run" -type f) "$top/run/tarnwelld.lock" "$top/run/start.lock" "$top/run/.locks/tarnwelld.lock" \
            "$top/run/.locks/start.lock"; do
  setpriv --reuid 4243 --regid 4243 --clear-groups flock -x "$file" sleep 120 </dev/null >/dev/null 2>&1 &
  others+=($!)
done
sleep 1
timeout 60 "$script" stop || fail "a stop while another user waits for locks"
out=$(timeout 60 "$script" start) || fail "a start while another user waits for locks: $out"
case "$out" in "tarnwelld started (pid "*) ;; *) fail "a start while another user waits for locks said: $out" ;; esac
one_pair "a start while another user waits for locks"
kill "${others[@]}" 2>/dev/null || true
wait "${others[@]}" 2>/dev/null || true

# An upgrade writes new files over the running programs: start ends the old pair and starts the
# new one, and stop ends what then runs.
"$script" start >/dev/null || fail "the start before an upgrade"
served || fail "the start before an upgrade: no helper"
old=$(running tarnwelld)
oldhelper=$(running corbeld)
install -m 0755 "$2" "$3" "$4" "$libexec/"
[ "$(readlink "/proc/$old/exe")" = "$libexec/tarnwelld (deleted)" ] || fail "the install did not replace the program"
out=$("$script" start) || fail "the start after an upgrade"
case "$out" in "tarnwelld started (pid "*) ;; *) fail "the start after an upgrade said: $out" ;; esac
one_pair "a start after an upgrade"
for pid in $old $oldhelper; do [ -e "/proc/$pid/exe" ] && fail "the old pid $pid runs on after an upgrade"; done
[ "$(readlink "/proc/$(running tarnwelld)/exe")" = "$libexec/tarnwelld" ] || fail "the new pair runs the old program"
install -m 0755 "$2" "$3" "$4" "$libexec/"
"$script" stop
for _ in $(seq 50); do [ "$(count tarnwelld)$(count corbeld)" = 00 ] && break; sleep 0.1; done
[ "$(count tarnwelld)$(count corbeld)" = 00 ] || fail "stop after an upgrade left $(count tarnwelld) launch daemons, $(count corbeld) helpers"
echo ok
