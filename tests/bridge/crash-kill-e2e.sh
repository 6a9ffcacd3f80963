#!/usr/bin/env bash
# crash-kill-e2e.sh STELVANE TOOLS ntfs|fat32|exfat [ROUNDS]
# The serving process killed (SIGKILL) in the middle of work, a few rounds: a worker appends to
# eight files in one folder and now and then cuts one shorter, fsync'ing each step and logging
# what it fsync'ed; the server is killed at a random moment. After each kill every fsync'ed file
# reads back through stelvane as it was fsync'ed (or as the step in flight left it), and the
# other systems' checkers find nothing but lost space. A FAT32 or exFAT volume the kill left
# marked dirty mounts read-only until its checker has repaired it, as a user then runs it.
# TOOLS holds check-volume and exfat-inspect.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
stelvane=$1 tools=$2 kind=$3 rounds=${4:-3}
. "$here/../support/e2e.sh"
case $kind in
ntfs) e2e_need mkntfs ntfsfix ntfs-3g ;;
fat32) e2e_need mkfs.fat fsck.fat ;;
exfat) e2e_need mkfs.exfat fsck.exfat; e2e_need_file "$tools/exfat-inspect" ;;
*) echo "unknown kind $kind"; exit 2 ;;
esac
e2e_fuse_test "$kind-crash-kill" "$tools/check-volume" python3 sha256sum
img=$work/image m=$work/m
mkdir -p "$m"
e2e_make_volume "$kind" "$img" 256M
status=0
fail() { echo "FAIL: $*"; status=1; }

# The worker: "D name sha size" once a step is fsync'ed, "P name sha size" before it starts.
cat > "$work/worker.py" <<'PY'
import hashlib, os, random, sys
d, logp, seed = sys.argv[1], sys.argv[2], int(sys.argv[3])
rng = random.Random(seed); log = open(logp, 'a', buffering=1)
sha = lambda b: hashlib.sha256(b).hexdigest()
os.makedirs(d, exist_ok=True)
files, fds = {}, {}
try:
    for j in range(8):
        p = os.path.join(d, 'g%d' % j)
        files[j] = open(p, 'rb').read() if os.path.exists(p) else b''
        fds[j] = os.open(p, os.O_CREAT | os.O_WRONLY, 0o644); os.fsync(fds[j])
        log.write('D g%d %s %d\n' % (j, sha(files[j]), len(files[j])))
    for k in range(1, 1 << 30):
        j = k % 8; old = files[j]
        if k % 37 == 0: new = old[:rng.randrange(len(old) + 1)]
        else: new = old + rng.randbytes(rng.choice([512, 4096, 8192, 20000]))
        if len(new) > 3 << 20: new = b''
        log.write('P g%d %s %d\n' % (j, sha(new), len(new)))
        if len(new) < len(old): os.ftruncate(fds[j], len(new))
        else: os.pwrite(fds[j], new[len(old):], len(old))
        os.fsync(fds[j]); files[j] = new
        log.write('D g%d %s %d\n' % (j, sha(new), len(new)))
except OSError:
    pass
PY

for round in $(seq "$rounds"); do
  e2e_mount "$stelvane" "$img" "$m" T || exit 1
  log=$work/log.$round
  python3 "$work/worker.py" "$m/d" "$log" "$round" & worker=$!
  # The kill lands once the work is under way (a loaded machine starts the worker slowly).
  for _ in $(seq 600); do [ -f "$log" ] && [ "$(grep -c "^D" "$log")" -ge 8 ] && break; sleep 0.1; done
  sleep "$(( 1 + round % 3 )).$(( RANDOM % 10 ))"
  server=$(pgrep -f -- "stelvane $img " | head -1)
  [ -n "$server" ] && kill -9 "$server"
  wait "$worker" || true
  fusermount -u "$m" 2>/dev/null || fusermount -uz "$m"
  e2e_wait_served "stelvane $img " || exit 1
  grep -q '^D' "$log" || { fail "round $round: the worker fsync'ed nothing"; continue; }

  # What the other systems' checkers say of what the kill left.
  case $kind in
  ntfs)
    out=$("$tools/check-volume" --crashed ntfs "$img" 2>&1) || fail "round $round: $(grep FAIL <<<"$out" | head -3)" ;;
  fat32)
    # Lost space only: lost clusters, the two FAT copies differing where the kill fell between
    # their writes (the checker then takes the first), and a chain longer than its file's size
    # (grown before the size was written, or the size cut before the tail was freed); and the
    # dirty bit, set while changes were under way.
    out=$(fsck.fat -n "$img" 2>&1) || true
    bad=$(awk '/^\// { path = $0; next }
               match($0, /^  File size is [0-9]+ bytes, cluster chain length is > [0-9]+ bytes\.$/) {
                 split($0, w, " "); if (w[11] + 0 >= w[4] + 0) { size = w[4]; path = ""; next } }
               size != "" && $0 == "  Truncating file to " size " bytes." { size = ""; next }
               { if (path != "") print path; path = ""; size = ""; print }
               END { if (path != "") print path }' <<<"$out" |
          grep -vE '^fsck\.fat |FATs differ but appear to be intact|Using first FAT|^Reclaimed [0-9]+ unused clusters? |Free cluster summary|^Leaving filesystem unchanged|: [0-9]+ files, [0-9]+/[0-9]+ clusters$|^Dirty bit is set\. Fs was not properly unmounted|^ Automatically removing dirty bit\.$|^$' || true)
    [ -z "$bad" ] || fail "round $round: fsck.fat: $bad" ;;
  exfat)
    out=$("$tools/exfat-inspect" check "$img" 2>&1) || true
    # Lost space only: clusters marked in use that nothing owns, or a chain longer than its file.
    bad=$(grep -vE '^volume:|^[0-9]+ problems$|\(leak\)|VolumeDirty|more ranges differ' <<<"$out" |
          awk '!(match($0, /FAT chain has [0-9]+ clusters, DataLength [0-9]+ needs [0-9]+/) &&
                 split(substr($0, RSTART, RLENGTH), w, " ") && w[4] + 0 > w[9] + 0)' || true)
    [ -z "$bad" ] || fail "round $round: exfat-inspect: $bad" ;;
  esac

  # Every file as its last fsync left it, or as the step in flight at the kill did; an append in
  # flight may have come down in part, after the fsync'ed bytes, which stay as they were.
  e2e_mount "$stelvane" "$img" "$m" T 2>"$work/mount.err" || exit 1
  dirty=no
  case $kind in
  fat32) fsck.fat -n "$img" 2>&1 | grep -q '^Dirty bit is set' && dirty=yes ;;
  exfat) "$tools/exfat-inspect" check "$img" 2>&1 | grep -q 'dirty yes' && dirty=yes ;;
  esac
  if [ $dirty = yes ]; then
    findmnt -rn -o OPTIONS --target "$m" | grep -q '^ro' || fail "round $round: a volume left dirty mounted read-write"
    grep -q 'is mounted read-only because it is marked dirty' "$work/mount.err" ||
      fail "round $round: the read-only mount does not say why: $(cat "$work/mount.err")"
  fi
  python3 - "$log" "$m/d" <<'PY' || fail "round $round: fsync'ed data lost"
import hashlib, os, sys
last, pend = {}, {}
for line in open(sys.argv[1]):
    f = line.split()
    if len(f) != 4: continue
    (last if f[0] == 'D' else pend)[f[1]] = (f[2], int(f[3]))
    if f[0] == 'D': pend.pop(f[1], None)
bad = 0
for name, want in sorted(last.items()):
    p = os.path.join(sys.argv[2], name)
    try: data = open(p, 'rb').read()
    except OSError as e: print(name, 'cannot be read:', e); bad += 1; continue
    got = hashlib.sha256(data).hexdigest()
    step = pend.get(name)
    if got == want[0] or (step and got == step[0]): continue
    if step and want[1] <= len(data) <= step[1] and hashlib.sha256(data[:want[1]]).hexdigest() == want[0]: continue
    print(name, 'holds neither what was fsync\'ed nor the step in flight:', len(data), 'bytes, fsync\'ed', want[1],
          'in flight', step[1] if step else None); bad += 1
names = sorted(os.listdir(sys.argv[2]))
if names != sorted(set(names)) or len(names) != 8: print('folder lists', names); bad += 1
sys.exit(1 if bad else 0)
PY
  e2e_unmount "$img" "$m" || exit 1
  # The user's step before writing again: the checker repairs what the kill left.
  case $kind in
  fat32) fsck.fat -a "$img" >/dev/null 2>&1 || true ;;
  exfat) fsck.exfat -y "$img" >/dev/null 2>&1 || true ;;
  esac
done
[ $status -eq 0 ] && echo "PASS $kind: $rounds kills"
exit $status
