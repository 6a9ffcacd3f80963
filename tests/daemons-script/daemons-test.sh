#!/usr/bin/env bash
# daemons-test.sh DAEMONS_SH TARNWELLD CORBELD STELVANE: installs the daemons into a prefix of
# root's own, runs `daemons.sh start` (this script's own way, as where systemd does not run) again
# and again, two at once, and beside a launch daemon started by hand, and counts the pairs.
set -euo pipefail
[ "$(id -u)" = 0 ] || { echo "needs root"; exit 77; }
command -v flock >/dev/null || { echo "needs flock"; exit 77; }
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
running() { { find /proc -mindepth 2 -maxdepth 2 -name exe -lname "$libexec/$1" 2>/dev/null || true; } | cut -d/ -f3; }
count() { running "$1" | wc -l; }
cleanup() {
  "$script" stop >/dev/null 2>&1 || true
  for program in tarnwelld corbeld; do for pid in $(running $program); do kill -9 "$pid" 2>/dev/null || true; done; done
  rm -rf "$top"
}
trap cleanup EXIT
# Exactly one launch daemon and one helper, and it stays so for a while (the keep-alive checks
# every 3 seconds).
one_pair() {
  local why=$1
  for _ in $(seq 100); do [ "$(count corbeld)" = 1 ] && [ -S "$top/run/4242/tarnwell_cn_c2s" ] && break; sleep 0.1; done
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
echo ok
