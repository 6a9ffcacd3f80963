#!/usr/bin/env bash
# identity-e2e.sh STELVANE CHECK_VOLUME KIND
# A file keeps one inode number for the whole mount on a fresh volume served by stelvane (KIND
# ntfs, fat32 or exfat): while the kernel forgets its nodes and looks them up again, through
# renames, moves, a change of letter case and an empty file's growth; a listing shows the numbers
# stat shows, and no two files share one. On NTFS the number is the MFT record number that
# ntfs-3g's tools show. Then GNU tar extracts a tree of nested folders, files and symbolic links
# into the mount while the kernel keeps forgetting (tar checks each link's placeholder and each
# folder by its number), and the tree comes out as it went in; the other systems' tools judge
# the volume and read the files back.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
stelvane=$1 check=$2 kind=$3
. "$here/../support/e2e.sh"
case $kind in
ntfs) e2e_need mkntfs ntfsls ;;
fat32) e2e_need mkfs.fat ;;
exfat) e2e_need mkfs.exfat ;;
*) echo "unknown kind $kind"; exit 2 ;;
esac
e2e_fuse_test "$kind-identity" "$check" tar python3 sha256sum
[ -w /proc/sys/vm/drop_caches ] || { echo "SKIP: the kernel's caches cannot be dropped here"; exit 77; }
img=$work/image m=$work/m
mkdir -p "$m"
e2e_make_volume "$kind" "$img" 256M
e2e_mount "$stelvane" "$img" "$m" Identity rw || exit 1

status=0
fail() { echo "FAIL: $*"; status=1; }
# The kernel forgets every node nothing holds (dentries and inodes; a drop of clean caches,
# nothing else), as it does under memory pressure, and a lookup after the entry's timeout (1 s)
# asks the mount service again.
forget() { echo 2 > /proc/sys/vm/drop_caches; sleep 1.2; }
# "number path" of every entry below the mount, by stat.
numbers() { (cd "$m" && find . -mindepth 1 -printf '%i %p\n' | LC_ALL=C sort -k2); }
ino() { stat -c %i "$m/$1"; }

mkdir -p "$m/d/e"
echo a > "$m/a"
: > "$m/empty"
ln -s a "$m/link"
echo f > "$m/d/e/f"
before=$(numbers)
root=$(stat -c %i "$m")
dupes=$( (echo "$root"; cut -d' ' -f1 <<<"$before") | sort | uniq -d)
[ -z "$dupes" ] || fail "files share numbers: $dupes"
for round in 1 2 3; do
  forget
  after=$(numbers)
  [ "$after" = "$before" ] || fail "numbers changed after the kernel forgot them (round $round): $(diff <(echo "$before") <(echo "$after") | tr '\n' ' ')"
  [ "$(stat -c %i "$m")" = "$root" ] || fail "the root's number changed (round $round)"
done

# Renames, moves, another letter case and growth keep each number.
declare -A was
for p in a empty d d/e/f link; do was[$p]=$(ino "$p"); done
mv "$m/empty" "$m/d/moved"
mv "$m/d" "$m/D2"
# mv refuses a change of letter case alone ("are the same file", as on every system whose names
# ignore case); rename(2) does it.
python3 -c 'import os, sys; os.rename(sys.argv[1], sys.argv[2])' "$m/a" "$m/A"
echo grown > "$m/D2/moved"
forget
for pair in a:A empty:D2/moved d:D2 d/e/f:D2/e/f link:link; do
  old=${pair%%:*} new=${pair#*:}
  [ "$(ino "$new")" = "${was[$old]}" ] || fail "$old -> $new: number ${was[$old]} became $(ino "$new")"
done

# A listing shows each entry's own number (d_ino), as stat does.
python3 - "$m" <<'PY' || status=1
import os, sys
bad = 0
for top, dirs, files in os.walk(sys.argv[1]):
    with os.scandir(top) as listing:
        for entry in listing:
            shown = os.lstat(entry.path).st_ino
            if entry.inode() != shown:
                print(f"FAIL: {entry.path} is listed as {entry.inode()}, stat shows {shown}")
                bad = 1
sys.exit(bad)
PY

# A tree that takes tar some seconds to extract: nested folders, files, links to files and to
# folders, kept while the kernel keeps forgetting.
src=$work/src
for i in $(seq 1 24); do
  deep=$src/t$i/a/b/c
  mkdir -p "$deep"
  for j in $(seq 1 40); do echo "$i $j" > "$src/t$i/a/f$j"; done
  for j in $(seq 1 10); do echo "deep $i $j" > "$deep/g$j"; done
  ln -s ../f1 "$src/t$i/a/b/to-file"
  ln -s a/b "$src/t$i/to-folder"
  ln -s /nowhere "$src/t$i/a/b/c/dangling"
done
tar -C "$src" -cf "$work/tree.tar" .
mkdir "$m/x"
( while :; do echo 2 > /proc/sys/vm/drop_caches; sleep 0.3; done ) &
forgetter=$!
trap 'code=$?; set +e; kill "$forgetter" 2>/dev/null; (exit $code); e2e_cleanup' EXIT
started=$SECONDS
(cd "$m/x" && tar -xf "$work/tree.tar") 2> "$work/tar.err" || fail "tar x answered $?: $(head -3 "$work/tar.err")"
took=$((SECONDS - started))
kill "$forgetter"
wait "$forgetter" 2>/dev/null || true
[ -s "$work/tar.err" ] && fail "tar x said: $(head -3 "$work/tar.err")"
shape() { (cd "$1" && find . -printf '%y %p %l\n' | LC_ALL=C sort); }
diff <(shape "$src") <(shape "$m/x") > "$work/shape.diff" || fail "the extracted tree differs: $(head -6 "$work/shape.diff" | tr '\n' ' ')"
(cd "$src" && find . -type f -exec sha256sum {} + | LC_ALL=C sort -k2) > "$work/src.sums"
(cd "$m/x" && find . -type f -exec sha256sum {} + | LC_ALL=C sort -k2) > "$work/ours.sums"
cmp -s "$work/src.sums" "$work/ours.sums" || fail "the extracted files read back otherwise"

# What other systems are to read back: the plain files, under the mount's root.
(cd "$m" && find ./x -type f ! -type l -exec sha256sum {} +) | LC_ALL=C sort -k2 > "$work/manifest"
ours=$(cd "$m" && for p in A D2 link x; do echo "$(stat -c %i "$p") $p"; done)
e2e_unmount "$img" "$m"

case $kind in
ntfs)
  # The numbers are the MFT record numbers, as ntfs-3g's tools show them.
  theirs=$(ntfsls -i -p / "$img" 2>/dev/null | awk '$2 == "A" || $2 == "D2" || $2 == "link" || $2 == "x" { print $1 " " $2 }' | LC_ALL=C sort -k2)
  [ "$theirs" = "$ours" ] || fail "numbers differ from the MFT record numbers: ours $(echo $ours), ntfsls $(echo $theirs)"
  "$check" ntfs "$img" "$work/manifest" || status=1 ;;
fat32) "$check" fat "$img" "$work/manifest" || status=1 ;;
exfat) "$check" exfat "$img" "$work/manifest" || status=1 ;;
esac
echo "$kind: $(wc -l < "$work/src.sums") files and $(grep -c '^l' <(shape "$src")) links extracted in ${took}s"
exit $status
