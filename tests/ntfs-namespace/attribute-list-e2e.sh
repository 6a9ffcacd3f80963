#!/usr/bin/env bash
# attribute-list-e2e.sh STELVANE CHECK_VOLUME
# Entries whose FILE records carry an attribute list, changed by stelvane through FUSE: a
# directory with a long name whose index lives in an extension record, renamed after a remount;
# fragmented files (their runs spread over extension records) renamed to long and to 8.3 names,
# in letter case only, moved, given times, cut and grown. After each unmount check-volume
# compares every list with its records, and ntfs-3g must find every name and read every byte.
set -euo pipefail
stelvane=$(realpath "$1") check=$(realpath "$2")
. "$(dirname "$0")/../support/e2e.sh"
e2e_fuse_test ntfs-attribute-list-e2e "$check" ntfs-3g mkntfs ntfsls ntfscat python3
img=$work/img m=$work/m
mkdir -p "$m"
truncate -s 256M "$img"
mkntfs -F -Q -q "$img" >/dev/null 2>&1
fail=0
bad() { echo "FAIL: $*"; fail=1; }
mount_ours() { e2e_mount "$stelvane" "$img" "$m" Test || exit 1; }
unmount() {
  for _ in $(seq 50); do fusermount -u "$m" 2>/dev/null && break; sleep 0.2; done
  e2e_wait_served "stelvane $img " || exit 1
}
judge() {
  if ! "$check" ntfs "$img" >"$work/check" 2>&1; then
    bad "check-volume after $1:"; grep -v '^PASS' "$work/check"
  fi
}
# ntfscat PATH must give the bytes of FILE.
same() {
  [ "$(ntfscat "$img" "$1" 2>"$work/err" | sha256sum)" = "$(sha256sum <"$2")" ] ||
    bad "ntfs-3g reads $1 otherwise ($(head -c 200 "$work/err"))"
}

d99=$(printf 'd%.0s' {1..99}) f99=$(printf 'f%.0s' {1..99})
# 1. A directory with a 99-character name holding a file with one: the names fill the
#    directory's record, so its index goes to an extension record and the record gets a list.
mount_ours
mkdir "$m/$d99"
echo "precious data" >"$m/$d99/$f99"
unmount
mount_ours
mv "$m/$d99" "$m/abc"
unmount
judge "renaming a directory with a list"
# The names ntfs-3g lists in a directory, "." and ".." left out, sorted, each followed by "|".
names() { ntfsls -p "$1" "$img" 2>&1 | grep -vx '\.\.\?' | sort | tr '\n' '|'; }
[ "$(names /abc)" = "$f99|" ] || bad "ntfs-3g lists /abc as: $(names /abc)"
[ "$(ntfscat "$img" "/abc/$f99" 2>&1)" = "precious data" ] || bad "ntfs-3g cannot read the file in /abc"

# 2. Two files written in turn, 4 KiB at a time and each piece synced, so that their clusters
#    alternate and their runs need several extension records.
mount_ours
python3 - "$m" "$work" <<'PY'
import os, sys
m, work = sys.argv[1], sys.argv[2]
names = ["frag one", "frag two", "FRAG3.TXT"]
fds = [os.open(os.path.join(m, n), os.O_WRONLY | os.O_CREAT, 0o644) for n in names]
outs = [open(os.path.join(work, "want-%d" % i), "wb") for i in range(len(names))]
for k in range(700):
    for i, fd in enumerate(fds):
        piece = bytes([(k * 7 + i * 31 + j) & 0xFF for j in range(256)]) * 16
        os.write(fd, piece)
        os.fsync(fd)
        outs[i].write(piece)
for fd in fds:
    os.close(fd)
for o in outs:
    o.close()
PY
unmount
judge "writing fragmented files"
for f in "frag one" "frag two" "FRAG3.TXT"; do
  info=$(ntfsinfo -F "/$f" "$img" 2>&1 || true)
  grep -q 'Dumping attribute \$ATTRIBUTE_LIST' <<<"$info" ||
    bad "/$f has no attribute list: the test does not test what it says"
done
long=$(printf 'L%.0s' {1..150})
mount_ours
cd "$m"
mv "frag one" "$long"                    # a long name for a name that needs an 8.3 name
mv "frag two" "abc/frag2.txt"            # moved, and a name that is its own 8.3 name
mv "FRAG3.TXT" "Frag3.txt"               # letter case only
mkdir sub && mv "$long" sub/ && mv "sub/$long" "sub/x.y"   # moved, then a long name gives way to 8.3
touch -d "2001-02-03 04:05:06" "abc/frag2.txt" "Frag3.txt"
truncate -s 1000000 "Frag3.txt"          # fewer extents
truncate -s 9000000 "sub/x.y"            # more clusters
cd /
unmount
judge "renaming, moving, cutting and growing fragmented files"
truncate -s 1000000 "$work/want-2"
truncate -s 9000000 "$work/want-0"
same /sub/x.y "$work/want-0"
same /abc/frag2.txt "$work/want-1"
same /Frag3.txt "$work/want-2"
[ "$(names /abc)" = "$f99|frag2.txt|" ] || bad "ntfs-3g lists /abc as: $(names /abc)"
[ "$(ntfsls -p / "$img" 2>&1 | grep -ci frag3)" = 1 ] || bad "ntfs-3g lists Frag3.txt other than once"
mtime=$(ntfsinfo -F /abc/frag2.txt "$img" 2>&1 | grep 'File Altered Time' | head -1 || true)
case $mtime in *2001*) ;; *) bad "ntfs-3g reads frag2.txt's modification time as: $mtime" ;; esac

[ $fail = 0 ] && echo "PASS: attribute lists follow renames, moves and changes"
exit $fail
