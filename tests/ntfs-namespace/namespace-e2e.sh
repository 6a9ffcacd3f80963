#!/usr/bin/env bash
# namespace-e2e.sh STELVANE ORACLE_TOOLS_DIR [FILES]
# A new user's session on an mkntfs volume served by stelvane through FUSE: directories deep
# and wide, names in several scripts and cases, 8.3 collisions, case-only renames, renames over
# a name, moves with and without a new name, rmdir of empty and full directories, hard links
# made by ntfs-3g and removed by us. After unmount the ntfs-3g tools judge the volume, find
# every name by lookup, and list the same tree as we did.
set -euo pipefail
stelvane=$1 tools=$2 files=${3:-400}
check=$tools/check-volume
. "$(dirname "$0")/../support/e2e.sh"
e2e_fuse_test ntfs-namespace-e2e "$check" ntfs-3g mkntfs
img=$work/img m=$work/m
mkdir -p "$m"
truncate -s 256M "$img"
mkntfs -F -Q -q "$img" >/dev/null 2>&1
fail=0
bad() { echo "FAIL: $*"; fail=1; }
mount_ours() { e2e_mount "$stelvane" "$img" "$m" Test || exit 1; }
# Unmounts whichever server serves the volume and waits until it has written its last changes
# and ended.
unmount() {
  for _ in $(seq 50); do fusermount -u "$m" 2>/dev/null && { e2e_wait_served "$img" || exit 1; return 0; }; sleep 0.2; done
  echo "unmount failed"; exit 1
}

# Hard links come from ntfs-3g.
ntfs-3g "$img" "$m"
mkdir "$m/links"
: > "$m/links/one"
ln "$m/links/one" "$m/links/two"
ln "$m/links/one" "$m/three"
# Three long names of one file: ntfs-3g keeps some of them in extension records.
la=$(printf 'a%.0s' {1..200}) lb=$(printf 'b%.0s' {1..200}) lc=$(printf 'c%.0s' {1..200})
echo linked > "$m/links/$la"
ln "$m/links/$la" "$m/links/$lb"
ln "$m/links/$la" "$m/links/$lc"
unmount

mount_ours
cd "$m"
# Deep.
mkdir -p a/b/c/d/e/f/g/h/i/j/k/l && : > a/b/c/d/e/f/g/h/i/j/k/l/leaf
# Wide: names that are their own 8.3 names and names that need one.
mkdir wide
for ((i = 0; i < files; i++)); do : > "wide/f$i.txt"; : > "wide/a longer name $i.text"; done
# Several scripts and cases.
mkdir scripts
for n in "Grüße.txt" "ÉCOLE" "école2" "Ελληνικά.doc" "Кириллица" "日本語のファイル" "中文.txt" "MiXeD.CaSe" "ø"; do
  : > "scripts/$n" || bad "create $n"
done
# Names of 255 units, the most a name holds: files, directories, renames; 256 are too long.
mkdir long
n255=$(printf 'n%.0s' {1..255}) d255=$(printf 'd%.0s' {1..255}) r255=$(printf 'r%.0s' {1..251}).txt
: > "long/$n255" || bad "create of a 255-unit name"
# (the bridge takes paths of 512 units at most, so the file inside has a shorter name)
mkdir "long/$d255" && : > "long/$d255/${n255:0:200}" || bad "mkdir of a 255-unit name"
echo data > long/short && mv long/short "long/$r255" || bad "rename to a 255-unit name"
: 2>"$work/err" > "long/${n255}x" && bad "a 256-unit name was created"
grep -q "File name too long" "$work/err" || bad "a 256-unit name: $(cat "$work/err")"
# 8.3 collisions: one prefix, many names.
mkdir collide
for i in $(seq 1 40); do : > "collide/Long File Name $i.txt"; done
# Case-only rename, rename over a name, moves with and without a new name.
: > case.txt && e2e_rename case.txt CASE.TXT || bad "case-only rename"
: > over-src && : > over-dst && mv over-src over-dst || bad "rename over a name"
mkdir from to
: > from/same && mv from/same to/ || bad "move keeping the name"
: > from/old && mv from/old "to/new name.txt" || bad "move with a new name"
mkdir from/sub && : > from/sub/x && mv from/sub to/sub2 || bad "directory move with a new name"
mv to/sub2 to/sub2/inner 2>/dev/null && bad "a directory moved into itself"
# rmdir: empty goes, full stays.
mkdir empty && rmdir empty || bad "rmdir of an empty directory"
rmdir from 2>/dev/null || true
rmdir to 2>/dev/null && bad "rmdir of a full directory"
# Hard links made by ntfs-3g: one name goes, the others stay.
rm links/one || bad "unlink of a hard link"
[ -e links/two ] && [ -e three ] || bad "the other links went too"
# Renaming each long link: it goes, or it stays where it was; never both, never neither.
for l in "$la" "$lb" "$lc"; do
  mv "links/$l" "links/renamed $l" 2>/dev/null || true
  n=0
  [ -e "links/$l" ] && n=$((n + 1))
  [ -e "links/renamed $l" ] && n=$((n + 1))
  [ $n = 1 ] || bad "rename of a link left $n names"
done
# Unlink of an open file: the caller succeeds, the data stays readable, the name goes at close.
python3 - <<'PY' || bad "unlink of an open file"
import os
fd = os.open("open.txt", os.O_RDWR | os.O_CREAT, 0o644)
os.write(fd, b"still here")
os.unlink("open.txt")
os.lseek(fd, 0, 0)
assert os.read(fd, 10) == b"still here"
os.close(fd)
assert not os.path.exists("open.txt")
PY
# Half of the wide directory goes again.
for ((i = 0; i < files; i += 2)); do rm "wide/f$i.txt" "wide/a longer name $i.text"; done
find . | LC_ALL=C sort > "$work/ours"
cd /
unmount

"$check" ntfs "$img" || fail=1
ntfs-3g -o ro "$img" "$m"
(cd "$m" && find . | LC_ALL=C sort) > "$work/theirs"
# Every name we listed is found by ntfs-3g's lookup, in the case we gave it.
while IFS= read -r p; do [ -e "$m/$p" ] || { bad "ntfs-3g cannot stat $p"; break; }; done < "$work/ours"
unmount
diff -u "$work/ours" "$work/theirs" > "$work/diff" || { head -20 "$work/diff"; bad "ntfs-3g lists another tree"; }
# ntfsls lists the same names in the directories we changed.
for d in / /wide /scripts /collide /to /links; do
  ntfsls -p "$d" "$img" 2>/dev/null | grep -vxE '[.]{1,2}' | LC_ALL=C sort > "$work/ls"
  (cd "$work" && grep -E "^\.${d%/}/[^/]+$" ours | sed "s|^\.${d%/}/||" | LC_ALL=C sort) > "$work/want"
  diff -q "$work/want" "$work/ls" >/dev/null || { diff "$work/want" "$work/ls" | head -5; bad "ntfsls $d differs"; }
done
ntfsls -x -p /collide "$img" | grep -q '^LONGF~40.TXT$\|^LONGF~10.TXT$' || bad "8.3 names past 9 in /collide"
echo "$(wc -l < "$work/ours") names checked"
exit $fail
