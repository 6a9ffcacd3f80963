#!/usr/bin/env bash
# long-paths-e2e.sh STELVANE TOOLS ntfs|fat32|exfat
# Paths as long as the kernel hands over (4,095 bytes) and longer (below a deep working folder)
# on every engine. A deep tree of long ASCII and CJK names, made by the other system (ntfs-3g;
# mmd/mcopy; none writes exFAT here), is listed and read through stelvane; a tree made through
# stelvane (with renames, moves and deletions deep down) is read back by the other system
# (ntfs-3g; mtype; exfat-inspect) and by stelvane after a remount. TOOLS holds check-volume.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
stelvane=$1 tools=$2 kind=$3
. "$here/../support/e2e.sh"
case $kind in
ntfs) e2e_need mkntfs ntfs-3g ;;
fat32) e2e_need mkfs.fat mmd mcopy mtype ;;
exfat) e2e_need mkfs.exfat ;;
*) echo "unknown kind $kind"; exit 2 ;;
esac
e2e_fuse_test "$kind-long-paths" "$tools/check-volume" python3 find sha256sum
export LC_ALL=C.UTF-8 MTOOLS_SKIP_CHECK=1
img=$work/image m=$work/m n=$work/n
mkdir -p "$m" "$n"
e2e_make_volume "$kind" "$img" 64M

depth=89     # about 3,870 bytes and 2,700 characters of folders
status=0
fail() { echo "FAIL: $*"; status=1; }

# name_at LEVEL TAG: long ASCII names and CJK names (three bytes a character) in turn.
name_at() {
  if (( $1 % 2 )); then printf 'long-directory-name-%s-%03d-abcdefghijklmnop' "$2" "$1"
  else printf '深い階層のフォルダ名前%sその%03d' "$2" "$1"; fi
}
# folder TAG LEVELS [TOP]: the in-volume path of the folder LEVELS deep (below /TOP).
folder() {
  local i p=${3:+/$3}
  for (( i = 1; i <= $2; i++ )); do p+=/$(name_at "$i" "$1"); done
  printf '%s' "$p"
}
# bytes TEXT: the length of TEXT in bytes.
bytes() { local LC_ALL=C; printf '%s' "${#1}"; }
# exact_name TAG: a file name that makes the deepest folder's file path exactly 4,095 bytes long.
exact_name() {
  local dir; dir=$(folder "$1" "$depth" "${2:-}")
  local room=$(( 4095 - $(bytes "$dir") - 1 ))
  (( room >= 1 && room <= 255 )) || { echo "no exact name fits ($room)" >&2; exit 2; }
  head -c "$room" /dev/zero | tr '\0' x
}
# go ROOT DIR: changes into DIR below ROOT one folder at a time, so no path handed to the kernel
# passes its limit however deep DIR lies.
go() {
  local part
  cd "$1" || return 1
  local IFS=/
  for part in ${2#/}; do cd "$part" || return 1; done
}
# build ROOT TAG [TOP]: the tree through a mounted file system, one folder at a time: a file at
# levels 10 and 40, deep.txt and the 4,095-byte path at the bottom.
build() {
  ( local i name
    cd "$1" && { [ -z "${3:-}" ] || { mkdir "$3" && cd "$3"; }; } || exit 1
    for (( i = 1; i <= depth; i++ )); do
      name=$(name_at "$i" "$2")
      mkdir "$name" && cd "$name" || exit 1
      case $i in 10|40) printf 'level %s %s\n' "$i" "$2" > "level-$i.txt" ;; esac
    done
    printf 'deep %s\n' "$2" > deep.txt
    printf 'exact %s\n' "$2" > "$(exact_name "$2" "${3:-}")" )
}
# expected TAG [TOP]: the files of the tree, as `find .` prints them from the volume's root.
expected() {
  local top=${2:-}
  printf '.%s/level-10.txt\n' "$(folder "$1" 10 "$top")"
  printf '.%s/level-40.txt\n' "$(folder "$1" 40 "$top")"
  printf '.%s/deep.txt\n' "$(folder "$1" "$depth" "$top")"
  printf '.%s/%s\n' "$(folder "$1" "$depth" "$top")" "$(exact_name "$1" "$top")"
}
# contents TAG [TOP]: what each file of `expected` holds, in the same order.
contents() { printf 'level 10 %s\nlevel 40 %s\ndeep %s\nexact %s\n' "$1" "$1" "$1" "$1"; }
# read_tree ROOT TAG [TOP]: every file of the tree read through a mounted file system.
read_tree() {
  local f
  while IFS= read -r f; do
    (go "$1" "$(dirname "${f#.}")" && cat "$(basename "$f")") || echo "(unreadable ${#f}-byte path)"
  done < <(expected "$2" "${3:-}")
}
# listed ROOT [TOP]: the files find lists below ROOT (or ROOT/TOP), sorted.
listed() { (cd "$1" && find ".${2:+/$2}" -type f) | LC_ALL=C sort; }
sorted() { LC_ALL=C sort; }

# --- The other system writes a deep tree; stelvane lists and reads it. ---
case $kind in
ntfs)
  ntfs-3g "$img" "$n"
  build "$n" t
  fusermount -u "$n"; e2e_wait_served "$img" ;;
fat32)
  p=
  for (( i = 1; i <= depth; i++ )); do
    p+=/$(name_at "$i" t)
    mmd -i "$img" "::$p"
    case $i in 10|40) printf 'level %s t\n' "$i" > "$work/f"; mcopy -i "$img" "$work/f" "::$p/level-$i.txt" ;; esac
  done
  printf 'deep t\n' > "$work/f"; mcopy -i "$img" "$work/f" "::$p/deep.txt"
  printf 'exact t\n' > "$work/f"; mcopy -i "$img" "$work/f" "::$p/$(exact_name t)" ;;
esac
e2e_mount "$stelvane" "$img" "$m" Deep rw || exit 1
if [ "$kind" != exfat ]; then
  [ "$(listed "$m")" = "$(expected t | sorted)" ] || fail "stelvane does not list the other system's deep tree"
  [ "$(read_tree "$m" t)" = "$(contents t)" ] || fail "stelvane does not read the other system's deep tree"
fi

# --- stelvane writes a deep tree, changes it deep down, and a deeper one below a working folder. ---
build "$m" o ours || fail "stelvane could not make the deep tree"
bottom=$(folder o "$depth" ours)
( go "$m" "$bottom" &&
  mv ../../"$(name_at $(( depth - 1 )) o)"/"$(name_at "$depth" o)"/deep.txt 深い-renamed.txt &&
  mv 深い-renamed.txt deep.txt &&
  mkdir gone-dir && touch gone-dir/gone.txt && rm gone-dir/gone.txt && rmdir gone-dir &&
  touch "深い gone.txt" && rm "深い gone.txt" ) || fail "rename, mkdir, unlink or rmdir deep down failed"
mv "$m$(folder o 40 ours)/level-40.txt" "$m$bottom/moved.txt" && mv "$m$bottom/moved.txt" "$m$(folder o 40 ours)/level-40.txt" ||
  fail "a move between deep folders failed"
# Below a deep working folder the kernel hands over paths longer than 4,095 bytes.
beyond=$(folder b 40 "$(folder o 80 ours | cut -c2-)")
# (Python steps down there: bash's cd looks for the whole path of each folder past 4,095 bytes by
# reading every folder above it, most of a second each on so deep a tree.)
python3 - "$m" "$(folder o 80 ours)" $(for (( i = 1; i <= 40; i++ )); do name_at "$i" b; echo; done) <<'PY' ||
import os, sys
for part in [sys.argv[1]] + sys.argv[2].split("/")[1:]: os.chdir(part)
for name in sys.argv[3:]: os.mkdir(name); os.chdir(name)
open("beyond.txt", "w").write("beyond\n")
PY
  fail "a folder below a deep working folder could not be made"
echo "deepest path through stelvane: $(( $(bytes "$beyond") + 11 )) bytes"
[ "$(listed "$m" ours | grep -v /beyond.txt)" = "$(expected o ours | sorted)" ] || fail "stelvane lists another tree than it made"
[ "$(read_tree "$m" o ours)" = "$(contents o)" ] || fail "stelvane reads back other contents"
e2e_unmount "$img" "$m"

# --- The other system reads stelvane's tree. ---
check=(ntfs); [ "$kind" = fat32 ] && check=(fat); [ "$kind" = exfat ] && check=(exfat)
"$tools/check-volume" "${check[@]}" "$img" | grep -v '^PASS' || true
"$tools/check-volume" "${check[@]}" "$img" >/dev/null || fail "check-volume"
case $kind in
ntfs)
  ntfs-3g -o ro "$img" "$n"
  [ "$(listed "$n" ours | grep -v /beyond.txt)" = "$(expected o ours | sorted)" ] || fail "ntfs-3g lists another tree"
  [ "$(read_tree "$n" o ours)" = "$(contents o)" ] || fail "ntfs-3g reads other contents"
  fusermount -u "$n"; e2e_wait_served "$img" ;;
fat32)
  got=$(while IFS= read -r f; do mtype -i "$img" "::${f#.}" || echo "(mtype failed)"; done < <(expected o ours))
  [ "$got" = "$(contents o)" ] || fail "mtype reads other contents" ;;
exfat)
  "$tools/exfat-inspect" manifest "$img" | grep -F '  ./ours/' | sed 's/^[0-9a-f]*  //' | grep -v /beyond.txt | sorted > "$work/theirs"
  [ "$(cat "$work/theirs")" = "$(expected o ours | sorted)" ] || fail "exfat-inspect lists another tree"
  got=$(while IFS= read -r f; do "$tools/exfat-inspect" cat "$img" "${f#.}" || echo "(exfat-inspect failed)"; done < <(expected o ours))
  [ "$got" = "$(contents o)" ] || fail "exfat-inspect reads other contents" ;;
esac

# --- stelvane reads its own tree after a remount, the part below the working folder too. ---
e2e_mount "$stelvane" "$img" "$m" Deep rw || exit 1
[ "$(read_tree "$m" o ours)" = "$(contents o)" ] || fail "stelvane reads other contents after a remount"
[ "$(python3 - "$m" "$beyond" <<'PY'
import os, sys
for part in [sys.argv[1]] + sys.argv[2].split("/")[1:]: os.chdir(part)
print(open("beyond.txt").read(), end="")
PY
)" = beyond ] || fail "stelvane does not read the file below the working folder"
e2e_unmount "$img" "$m"
[ $status = 0 ] && echo "PASS: paths up to $(( $(bytes "$beyond") + 11 )) bytes on $kind"
exit $status
