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
  e2e_wait_served "stelvane $img " && e2e_wait_served "^ntfs-3g .*$img " || exit 1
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
e2e_rename "FRAG3.TXT" "Frag3.txt"       # letter case only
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

# 3. Records ntfs-3g made, renamed by stelvane. Many named streams push a file's or a directory's
#    name out to an extension record; many links fill the base record with names and push the
#    later ones out. Each row: the entry, what it holds, its new name. A 255-unit name needs room
#    that only moving attributes out of the base record gives.
n255() { printf "$1%.0s" {1..255}; }
n60=$(printf 'n%.0s' {1..60})
unmount_3g() { fusermount -u "$m" && e2e_wait_served "$img " || exit 1; }
rows=(
  "streams-a  streams  streams renamed"
  "streams-b  streams  $(n255 S)"
  "sdir-a     dir      $(n255 D)"
  "la-$n60-11 links    la renamed"
  "lb         links    $(n255 L)"
)
ntfs-3g -o streams_interface=windows "$img" "$m" || { bad "ntfs-3g does not mount"; exit 1; }
python3 - "$m" <<'PY'
import os, sys
m = sys.argv[1]
def streams(path):
    for i in range(12):
        with open("%s:s%02d" % (path, i), "w") as f:
            f.write("stream %d of %s " % (i, os.path.basename(path)) + "x" * 20)
for name in ("streams-a", "streams-b"):
    with open(os.path.join(m, name), "w") as f:
        f.write("content of " + name)
    streams(os.path.join(m, name))
os.mkdir(os.path.join(m, "sdir-a"))
streams(os.path.join(m, "sdir-a"))
with open(os.path.join(m, "sdir-a", "inside"), "w") as f:
    f.write("inside sdir-a")
for base in ("la", "lb"):
    with open(os.path.join(m, base), "w") as f:
        f.write("content of " + base)
    for i in range(12):
        os.link(os.path.join(m, base), os.path.join(m, "%s-%s-%d" % (base, "n" * 60, i)))
PY
unmount_3g
# The record that holds a name ($FILE_NAME NAME) and the base record, as ntfsinfo dumps them.
name_record() {
  ntfsinfo -F "/$1" "$img" 2>/dev/null | awk -v want="$1" '
    /Dumping attribute \$STANDARD_INFORMATION/ { base = $(NF - 1) }
    /Dumping attribute \$FILE_NAME/ { at = $(NF - 1) }
    /Filename:/ { s = $0; sub(/^[^\047]*\047/, "", s); sub(/\047$/, "", s); if (s == want) found = at }
    END { print base, found }'
}
for r in streams-a streams-b sdir-a "la-$n60-11"; do
  read -r base at <<<"$(name_record "$r")"
  [ -n "$at" ] && [ "$at" != "$base" ] || bad "ntfs-3g left /$r's name in its base record: the row does not test what it says"
done
mount_ours
for row in "${rows[@]}"; do
  read -r from kind to <<<"$row"
  mv "$m/$from" "$m/$to" 2>"$work/err" || bad "renaming /$from ($kind) to a ${#to}-unit name: $(cat "$work/err")"
done
unmount
judge "renaming records ntfs-3g made with names in extension records"
ntfs-3g -o ro,streams_interface=windows "$img" "$m" || { bad "ntfs-3g does not mount"; exit 1; }
for row in "${rows[@]}"; do
  read -r from kind to <<<"$row"
  [ -e "$m/$from" ] && bad "ntfs-3g still finds /$from"
  case $kind in
  streams | dir)
    for i in 00 05 11; do
      [ "$(cat "$m/$to:s$i" 2>&1)" = "stream $((10#$i)) of $from $(printf 'x%.0s' {1..20})" ] ||
        bad "ntfs-3g reads stream s$i of the renamed /$from as: $(cat "$m/$to:s$i" 2>&1 | head -c 100)"
    done ;;
  esac
  case $kind in
  dir) want="inside $from" got=$(cat "$m/$to/inside" 2>&1 || true) ;;
  links) want="content of ${from%%-*}" got=$(cat "$m/$to" 2>&1 || true) ;;
  *) want="content of $from" got=$(cat "$m/$to" 2>&1 || true) ;;
  esac
  [ "$got" = "$want" ] || bad "ntfs-3g reads the renamed /$from as: $(head -c 100 <<<"$got")"
done
for base in la lb; do
  links=$(stat -c %h "$m/$base-$n60-3" 2>&1 || true)
  [ "$links" = 13 ] || bad "ntfs-3g counts $links links of $base"
done
unmount_3g

[ $fail = 0 ] && echo "PASS: attribute lists follow renames, moves and changes"
exit $fail
