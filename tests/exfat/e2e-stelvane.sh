#!/usr/bin/env bash
# End to end: an exFAT image made by mkfs.exfat, mounted by stelvane through real FUSE,
# changed with ordinary tools, unmounted, then judged by fsck.exfat and exfat-inspect and
# read back through a second mount. Exit 77 skips.
#   e2e-stelvane.sh STELVANE ORACLE_TOOLS_DIR
set -u
stelvane=$1; tools=$2
. "$(dirname "$0")/../support/e2e.sh"
e2e_need_root_fuse
e2e_need mkfs.exfat fsck.exfat fusermount
# The service logs to a fixed path under /tmp: run with a /tmp of our own.
e2e_private_tmp "$@"
e2e_workdir exfat-e2e
mnt=$work/m; img=$work/v.img; ref=$work/ref
mkdir -p "$mnt" "$ref"
fail() { echo "FAIL: $*"; exit 1; }

serve() { e2e_mount "$stelvane" "$img" "$mnt" E2E "$@" || fail "not mounted"; }  # serve [ro]
unserve() { e2e_unmount "$img" "$mnt" || fail "stelvane did not end"; }

truncate -s 64M "$img"
mkfs.exfat -c 4k -L E2E "$img" >/dev/null || fail "mkfs.exfat"
serve

long=$(printf 'a%.0s' {1..255})
names=("plain.txt" "café résumé.txt" "שלום.txt" "日本語ファイル.txt" "ＦＵＬＬ　ｗｉｄｔｈ.txt" "$long")
sizes=(0 1 4095 4096 4097 3000000)
mkdir -p "$ref/d/sub" && mkdir -p "$mnt/d/sub" || fail "mkdir"
for i in "${!names[@]}"; do
  head -c "${sizes[$i]}" /dev/urandom > "$ref/d/${names[$i]}"
  cp "$ref/d/${names[$i]}" "$mnt/d/${names[$i]}" || fail "write ${names[$i]}"
done
touch "$mnt/$(printf 'b%.0s' {1..256})" 2>/dev/null && fail "a 256-unit name was accepted"
# Interleaved appends: a.bin moves from contiguous clusters to a FAT chain.
for i in $(seq 8); do
  head -c 5000 /dev/urandom | tee -a "$ref/a.bin" >> "$mnt/a.bin"
  head -c 3000 /dev/urandom | tee -a "$ref/b.bin" >> "$mnt/b.bin"
done
# Renames, a case-only rename, moves, deletes.
echo hello > "$ref/d/sub/x.txt"; cp "$ref/d/sub/x.txt" "$mnt/d/sub/x.txt"
mv "$ref/b.bin" "$ref/d/sub/moved.bin"; mv "$mnt/b.bin" "$mnt/d/sub/moved.bin" || fail "move"
mv "$ref/d/plain.txt" "$ref/d/PLAIN.txt"; e2e_rename "$mnt/d/plain.txt" "$mnt/d/PLAIN.txt" || fail "case rename"
ls "$mnt/d" | grep -qx PLAIN.txt || fail "case rename not listed"
mkdir "$mnt/gone" && echo x > "$mnt/gone/f" && rm "$mnt/gone/f" && rmdir "$mnt/gone" || fail "rm/rmdir"
rmdir "$mnt/d" 2>/dev/null && fail "rmdir of a non-empty directory"
printf 'trunc' > "$ref/t.txt"; printf 'truncated-later' > "$mnt/t.txt"; truncate -s 5 "$mnt/t.txt"
diff -r "$ref" "$mnt" >/dev/null || fail "content through the mount differs"
unserve

fsck.exfat -n "$img" >"$work/fsck" 2>&1 || fail "fsck.exfat -n: $(tail -2 "$work/fsck")"
inspect=$tools/exfat-inspect
if [ -x "$inspect" ]; then
  "$inspect" check --require-clean "$img" >"$work/chk" 2>&1 || fail "exfat-inspect: $(tail -3 "$work/chk")"
  (cd "$ref" && find . -type f -exec sha256sum {} + | sort -k2) > "$work/want"
  "$inspect" manifest "$img" | sort -k2 > "$work/got"
  cmp -s "$work/want" "$work/got" || fail "manifest differs: $(diff "$work/want" "$work/got" | head -4)"
  "$inspect" ls "$img" | grep -q 'a.bin.*chained' || fail "a.bin is not chained"
else
  echo "note: no $inspect: the volume is judged by fsck.exfat only"
fi

# A second mount reads back the same bytes; a read-only mount changes nothing.
serve
diff -r "$ref" "$mnt" >/dev/null || fail "content after remount differs"
unserve
before=$(sha256sum < "$img")
serve ro
cat "$mnt/d/$long" >/dev/null || fail "read on a read-only mount"
echo x > "$mnt/new" 2>/dev/null && fail "write on a read-only mount"
unserve
[ "$(sha256sum < "$img")" = "$before" ] || fail "a read-only mount changed the image"

# A spoiled byte in sector 1 fails the main boot region's checksum: the volume is served from the
# backup region (sectors 12 to 23) with a log line, and neither region is written.
truncate -s 0 "$img"; truncate -s 16M "$img"
mkfs.exfat -L E2E "$img" >/dev/null || fail "mkfs.exfat"
printf '\x5a' | dd of="$img" bs=1 seek=$((512 + 100)) conv=notrunc status=none
head -c 24576 "$img" > "$work/boot.before"
: > /tmp/mounter-log.log
serve
grep -q "mounted from the backup boot region" /tmp/mounter-log.log || fail "no log line for the backup boot region"
mkdir "$mnt/after" && head -c 100000 /dev/urandom > "$work/after.bin" && cp "$work/after.bin" "$mnt/after/" ||
  fail "writing on a volume served from its backup boot region"
unserve
head -c 24576 "$img" | cmp -s - "$work/boot.before" || fail "a boot region was written"
# Restored from the backup (as a repair tool would), the volume is clean and holds the file.
dd if="$img" of="$img" bs=512 skip=12 seek=0 count=12 conv=notrunc status=none
fsck.exfat -n "$img" >"$work/fsck" 2>&1 || fail "fsck.exfat -n after the backup mount: $(tail -2 "$work/fsck")"
serve ro
cmp -s "$mnt/after/after.bin" "$work/after.bin" || fail "after.bin differs after the backup mount"
unserve
# Both regions spoiled: refused as before (18, no engine recognises the volume).
printf '\x5a' | dd of="$img" bs=1 seek=$((512 + 100)) conv=notrunc status=none
printf '\x5a' | dd of="$img" bs=1 seek=$((13 * 512 + 100)) conv=notrunc status=none
"$stelvane" "$img" "$mnt" "$(printf E2E | base64)"; rc=$?
[ $rc -eq 18 ] || { mountpoint -q "$mnt" && fusermount -u "$mnt"; fail "both boot regions bad: stelvane ended with $rc, not 18"; }
echo "PASS"
