#!/usr/bin/env bash
# names-e2e.sh STELVANE TOOLS ntfs|fat32|exfat
# Names are what is on the volume, both ways. The other system (ntfs-3g; mtools; on exFAT, where
# no other system writes here, the entries' names rewritten in place on the image) makes names as
# Linux programs give them (decomposed Latin as macOS writes it, Hangul jamo, letter case,
# a period or space ending a name, the characters Windows forbids where it keeps them), and
# stelvane lists each exactly so, opens it under the listed name and appends to it without a
# second file appearing. Names another system or damage stored where they should not be (a FAT
# short name holding ":" or "+", an exFAT name holding "?", "*" or a control character, and both
# forms of one name) are listed once each and open. Then stelvane makes a table of names and the
# other system (ntfs-3g, mtools, exfat-inspect) lists them byte for byte. TOOLS holds check-volume
# and exfat-inspect.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
stelvane=$1 tools=$2 kind=$3
. "$here/../support/e2e.sh"
case $kind in
ntfs) e2e_need mkntfs ntfs-3g ;;
fat32) e2e_need mkfs.fat mcopy mdir mtype ;;
exfat) e2e_need mkfs.exfat; e2e_need_file "$tools/exfat-inspect" ;;
*) echo "unknown kind $kind"; exit 2 ;;
esac
e2e_fuse_test "$kind-names" "$tools/check-volume" python3
export LC_ALL=C.UTF-8 MTOOLS_SKIP_CHECK=1
img=$work/image m=$work/m n=$work/n
mkdir -p "$m" "$n"
e2e_make_volume "$kind" "$img" 64M
status=0
fail() { echo "FAIL: $*"; status=1; }

u() { printf '%b' "$1"; }  # a name from its escapes
decomposed=$(u 'e\xcc\x81cole')          # e + U+0301, as macOS writes it
composed=$(u 'caf\xc3\xa9')              # U+00E9
jamo=$(u '\xe1\x84\x92\xe1\x85\xa1\xe1\x86\xab')  # U+1112 U+1161 U+11AB
syllable=$(u '\xed\x95\x9c')             # U+D55C, the same word composed
folder=$(u 're\xcc\x81sume\xcc\x81')

# peer_mount / peer_unmount: ntfs-3g's read-write mount of the image at $n.
peer_mount() { ntfs-3g "$img" "$n"; }
peer_unmount() { fusermount -u "$n" && e2e_wait_served "$img"; }
# peer_put NAME...: files holding their own names, made by the other system.
peer_put() {
  local name
  for name; do
    if [ "$kind" = fat32 ]; then
      printf '%s' "$name" > "$work/f" && mcopy -i "$img" "$work/f" "::$name"
    else
      printf '%s' "$name" > "$n/$name"
    fi
  done
}
# peer_list: the names the other system lists in the root, one a line, sorted bytewise.
peer_list() {
  case $kind in
  fat32) mdir -i "$img" -b :: | sed -e 's|^::/||' -e 's|/$||' ;;
  exfat) "$tools/exfat-inspect" ls "$img" | cut -f1 | grep -E '^/[^/]+/?$' | sed -e 's|^/||' -e 's|/$||' ;;
  *) peer_mount && ls -A "$n" && peer_unmount ;;
  esac | LC_ALL=C sort
}
# raw_names IMAGE FROM=TO...: the entries FROM (UTF-8) get the name TO, units given as \uXXXX
# escapes, written into the volume as damage or another system would leave them (entry-set
# checksum and name hash on exFAT; the long-name checksum when a FAT short name changes, FROM and
# TO being 11-byte short names then). Same lengths only.
raw_names() {
  python3 - "$kind" "$@" <<'PY'
import struct, sys
kind, image, pairs = sys.argv[1], sys.argv[2], [p.split("=", 1) for p in sys.argv[3:]]
f = open(image, "r+b")
boot = f.read(512)
def rotate(value, byte):
    return (((value >> 1) | ((value & 1) << 15)) + byte) & 0xFFFF
if kind == "exfat":
    bps, spc = 1 << boot[108], 1 << boot[109]
    heap, root = struct.unpack_from("<I", boot, 88)[0] * bps, struct.unpack_from("<I", boot, 96)[0]
    at = heap + (root - 2) * bps * spc
    f.seek(at); data = bytearray(f.read(bps * spc))
    for old, new in pairs:
        old = [ord(c) for c in old]
        new = [ord(c) for c in new.encode().decode("unicode_escape")]
        assert len(old) == len(new)
        for i in range(0, len(data), 32):
            if data[i] != 0x85: continue
            count = data[i + 1]; s = i + 32
            length = data[s + 3]
            units = [struct.unpack_from("<H", data, s + 32 + 32 * (k // 15) + 2 + 2 * (k % 15))[0] for k in range(length)]
            if units != old: continue
            for k, unit in enumerate(new):
                struct.pack_into("<H", data, s + 32 + 32 * (k // 15) + 2 + 2 * (k % 15), unit)
            h = 0
            for unit in new:
                up = unit - 32 if 0x61 <= unit <= 0x7A or (0xE0 <= unit <= 0xFE and unit != 0xF7) else unit
                h = rotate(rotate(h, up & 0xFF), up >> 8)
            struct.pack_into("<H", data, s + 4, h)
            c = 0
            for k in range(32 * (count + 1)):
                if k not in (2, 3): c = rotate(c, data[i + k])
            struct.pack_into("<H", data, i + 2, c)
            break
        else:
            sys.exit("no entry named " + repr(old))
    f.seek(at); f.write(data)
else:
    bps, spc = struct.unpack_from("<H", boot, 11)[0], boot[13]
    reserved, fats, per_fat = struct.unpack_from("<H", boot, 14)[0], boot[16], struct.unpack_from("<I", boot, 36)[0]
    root = struct.unpack_from("<I", boot, 44)[0]
    at = (reserved + fats * per_fat) * bps + (root - 2) * spc * bps
    f.seek(at); data = bytearray(f.read(spc * bps))
    for old, new in pairs:
        old, new = old.encode(), new.encode()
        assert len(old) == 11 and len(new) == 11
        for i in range(0, len(data), 32):
            if data[i + 11] != 0x0F and data[i:i + 11] == old:
                data[i:i + 11] = new
                s = 0
                for b in new: s = (((s & 1) << 7) + (s >> 1) + b) & 0xFF
                j = i - 32
                while j >= 0 and data[j + 11] == 0x0F:
                    data[j + 13] = s; j -= 32
                break
        else:
            sys.exit("no entry named " + repr(old))
    f.seek(at); f.write(data)
PY
}
# listed DIR: what stelvane lists, sorted bytewise.
listed() { ls -A "$1" | LC_ALL=C sort; }
lines() { printf '%s\n' "$@" | LC_ALL=C sort; }

# --- The other system makes names; stelvane lists them as they are and opens them. ---
theirs=("$decomposed" "$composed" "$jamo" Readme.TXT "trail." "trail ")
[ "$kind" = ntfs ] && theirs+=("a?b" "x*y" "k:v" 'q"<>|' "$(u 'c\x01d')")
[ "$kind" = fat32 ] && theirs=("$composed" "$jamo" Readme.TXT "Long Name.txt" PLAIN.TXT COLON.TXT)
# esc NAME: NAME's UTF-16 units as \uXXXX escapes, as raw_names takes them.
esc() { python3 -c 'import sys; print("".join("\\u%04x" % ord(c) for c in sys.argv[1]))' "$1"; }
# units NAME: how many UTF-16 units NAME has.
units() { python3 -c 'import sys; print(len(sys.argv[1]))' "$1"; }
case $kind in
fat32) peer_put "${theirs[@]}" ;;
ntfs) peer_mount; peer_put "${theirs[@]}"
   mkdir "$n/$folder" && printf inside > "$n/$folder/inner"
   peer_unmount ;;
exfat)
  # stelvane makes each entry under a stand-in name of the same length, holding the name it is to
  # have; the entry then gets that name in place, as another system stores it.
  renames=() i=10
  e2e_mount "$stelvane" "$img" "$m" Names rw || exit 1
  for name in "${theirs[@]}" "$folder"; do
    stand=$(printf 'Z%0*d' $(($(units "$name") - 1)) $i) i=$((i + 1))
    if [ "$name" = "$folder" ]; then mkdir "$m/$stand" && printf inside > "$m/$stand/inner"
    else printf '%s' "$name" > "$m/$stand"; fi
    renames+=("$stand=$(esc "$name")")
  done
  for name in aQb xQyQ cQd dupQ dupR; do printf '%s' "$name" > "$m/$name"; done
  e2e_unmount "$img" "$m"
  raw_names "$img" "${renames[@]}" ;;
esac
expect=("${theirs[@]}")
case $kind in
fat32)
  # A valid long name over a short name holding ":"; short names alone holding "+" and ":".
  raw_names "$img" "LONGNA~1TXT=LONG:A~1TXT" "PLAIN   TXT=PL+IN   TXT" "COLON   TXT=C:LON   TXT"
  expect=("$composed" "$jamo" Readme.TXT "Long Name.txt" PL+IN.TXT C:LON.TXT) ;;
exfat)
  # Characters exFAT names may not hold, as damage or another system leaves them, and the two
  # forms of one name side by side.
  raw_names "$img" "aQb=a?b" "xQyQ=x*y*" "cQd=c\\u0001d" "dupQ=dup?" "dupR=dup\\uf025"
  expect+=("a?b" "x*y*" "$(u 'c\x01d')" "dup?" "$(u 'dup\xef\x80\xa5')" "$folder") ;;
ntfs)
  peer_mount; peer_put "dup?" "$(u 'dup\xef\x80\xa5')"; peer_unmount
  expect+=("$folder" "dup?" "$(u 'dup\xef\x80\xa5')") ;;
esac
e2e_mount "$stelvane" "$img" "$m" Names rw || exit 1
got=$(listed "$m" | grep -v -e '^System Volume Information$' -e '^\$RECYCLE' || true)
[ "$got" = "$(lines "${expect[@]}")" ] || { fail "stelvane lists other names than the other system made"; diff <(echo "$got" | od -c) <(lines "${expect[@]}" | od -c) | head -20; }
for name in "${expect[@]}"; do
  [ "$name" = "$folder" ] && continue
  want=$name
  case $kind:$name in
  fat32:PL+IN.TXT) want=PLAIN.TXT ;; fat32:C:LON.TXT) want=COLON.TXT ;;
  exfat:a\?b) want=aQb ;; exfat:x\*y\*) want=xQyQ ;; exfat:c?d) want=cQd ;;
  # The private-use form has the plain name; the other the private-use spelling.
  exfat:dup\?) want=dupR ;; exfat:dup?*) want=dupQ ;;
  ntfs:dup\?) want=$(u 'dup\xef\x80\xa5') ;; ntfs:dup?*) want="dup?" ;;
  esac
  [ "$(cat "$m/$name" 2>/dev/null)" = "$want" ] || fail "stelvane does not read '$name' ($(printf %s "$name" | od -An -c | tr -s ' '))"
done
if [ "$kind" != fat32 ]; then
  [ "$(cat "$m/$folder/inner" 2>/dev/null)" = inside ] || fail "stelvane does not read a file in a folder stored decomposed"
  # The composed spelling of a decomposed name is another name, as on Linux.
  [ ! -e "$m/$(u '\xc3\xa9cole')" ] || fail "the composed spelling names the decomposed file"
  [ "$(cat "$m/readme.txt" 2>/dev/null)" = Readme.TXT ] || fail "another letter case does not find Readme.TXT"
fi
# Appending under a listed name changes that file; no second one appears.
count=$(ls -A "$m" | wc -l)
for name in "${expect[@]}"; do
  [ "$name" = "$folder" ] && continue
  echo more >> "$m/$name" || fail "cannot append to '$name'"
done
[ "$(ls -A "$m" | wc -l)" = "$count" ] || fail "appending made new files: $(listed "$m" | od -c | head)"
[ "$(cat "$m/${expect[0]}")" = "${expect[0]}more" ] || fail "the append went elsewhere"
if [ "$kind" = fat32 ]; then
  # The long name over the odd short name is taken: making it again opens that file.
  : > "$m/Long Name.txt"
  [ "$(ls -A "$m" | grep -c '^Long Name.txt$')" = 1 ] || fail "a second 'Long Name.txt' was made"
fi
e2e_unmount "$img" "$m"
if [ "$kind" = fat32 ]; then
  [ "$(mdir -i "$img" -b :: | grep -ci 'long name.txt')" = 1 ] || fail "mtools lists 'Long Name.txt' other than once"
fi

# --- stelvane makes names; the other system lists them byte for byte. ---
e2e_make_volume "$kind" "$img" 64M
ours=("$decomposed" "$composed" "$jamo" "$syllable" Readme.TXT "$(u 'Ha\xcc\x88user')" "$folder")
e2e_mount "$stelvane" "$img" "$m" Names rw || exit 1
for name in "${ours[@]}"; do
  if [ "$name" = "$folder" ]; then mkdir "$m/$name" && printf inside > "$m/$name/inner"
  else printf '%s' "$name" > "$m/$name"; fi || fail "stelvane cannot make '$name'"
done
# Stored as Windows can open them: the private-use forms (exFAT refuses them).
if [ "$kind" = exfat ]; then
  ! (printf x > "$m/what?") 2>/dev/null || fail "exFAT took a name holding '?'"
else
  printf 'what?' > "$m/what?" && printf 'star*' > "$m/star*" || fail "stelvane cannot make 'what?' or 'star*'"
fi
printf 'trail.' > "$m/trail." || fail "stelvane cannot make 'trail.'"
e2e_unmount "$img" "$m"
stored=("${ours[@]}" "$(u 'trail\xef\x80\xa9')")
[ "$kind" != exfat ] && stored+=("$(u 'what\xef\x80\xa5')" "$(u 'star\xef\x80\xa1')")
got=$(peer_list | grep -v -e '^System Volume Information$' -e '^\$RECYCLE' || true)
[ "$got" = "$(lines "${stored[@]}")" ] || { fail "the other system lists other names than stelvane made"; diff <(echo "$got" | od -c) <(lines "${stored[@]}" | od -c) | head -20; }
case $kind in
fat32) [ "$(mtype -i "$img" "::$decomposed")" = "$decomposed" ] || fail "mtype reads another file" ;;
exfat) [ "$("$tools/exfat-inspect" cat "$img" "/$decomposed")" = "$decomposed" ] &&
       [ "$("$tools/exfat-inspect" cat "$img" "/$folder/inner")" = inside ] || fail "exfat-inspect reads other contents" ;;
*) peer_mount; [ "$(cat "$n/$decomposed")" = "$decomposed" ] && [ "$(cat "$n/$folder/inner")" = inside ] ||
     fail "the other system reads other contents"; peer_unmount ;;
esac
check=(ntfs); [ "$kind" = fat32 ] && check=(fat); [ "$kind" = exfat ] && check=(exfat)
"$tools/check-volume" "${check[@]}" "$img" >/dev/null || fail "check-volume"
[ $status = 0 ] && echo "PASS: names on $kind"
exit $status
