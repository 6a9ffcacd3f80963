#!/usr/bin/env bash
# stelvane-attribute-list.sh STELVANE CHECK_VOLUME
# Files whose runs need many extension records, written through stelvane and
# FUSE on a volume with 512-byte clusters: a compressed file ntfs-3g made in a
# compressed directory, two plain files appended in turn (one run per
# cluster), a file whose attribute list ntfs-3g wrote (named streams), and files stelvane
# creates in the compressed directory. The attribute list must end up
# non-resident, extents left empty must go with their records, and the volume must
# read back right through ntfscat and stelvane and pass check-volume.
set -euo pipefail
stelvane=$1 check=$2
. "$(dirname "$0")/../support/e2e.sh"
e2e_fuse_test ntfs-alist-e2e "$check" mkntfs ntfs-3g ntfscat ntfsinfo fusermount python3
img=$work/v.img mnt=$work/m ref=$work/ref
fail() { echo "FAIL: $*"; exit 1; }
mkdir -p "$mnt" "$ref/c" "$ref/p"

mount_ours() { e2e_mount "$stelvane" "$img" "$mnt" Lists || fail "not mounted"; }
unmount_ours() { e2e_unmount "$img" "$mnt" || fail "stelvane did not end"; }
# "resident", "non-resident" or "none" for the $ATTRIBUTE_LIST of a file.
list_form() {
  ntfsinfo -F "$1" -v "$img" 2>/dev/null | python3 -c '
import sys
state, form = None, "none"
for line in sys.stdin:
    if "Dumping attribute" in line:
        state = "$ATTRIBUTE_LIST" in line
    elif state and line.strip().startswith("Resident:"):
        form = "resident" if "Yes" in line else "non-resident"
print(form)'
}

truncate -s 96M "$img"
mkntfs -q -F -f -c 512 "$img" >/dev/null 2>&1 || fail "mkntfs"
ntfs-3g -o compression,streams_interface=xattr "$img" "$mnt" || fail "ntfs-3g"
mkdir "$mnt/c" "$mnt/p"
python3 -c "import os,struct,sys; p=sys.argv[1]; a=struct.unpack('<I',os.getxattr(p,'system.ntfs_attrib'))[0]; os.setxattr(p,'system.ntfs_attrib',struct.pack('<I',a|0x800))" "$mnt/c"
: > "$mnt/c/big"
# A list ntfs-3g writes: named streams enough to leave the base record.
: > "$mnt/p/theirs"
python3 - "$mnt/p/theirs" "$ref/p/theirs" <<'PY'
import os, sys
for i in range(40):
    os.setxattr(sys.argv[1], "user.stream%02d" % i, b"v" * 60)
open(sys.argv[2], "wb").close()
PY
e2e_unmount "$img" "$mnt"
for _ in $(seq 100); do pgrep -f -- "$img" >/dev/null || break; sleep 0.1; done
[ "$(list_form /p/theirs)" != none ] || fail "ntfs-3g wrote no attribute list for /p/theirs"
: > "$ref/c/big"

change() {  # DIR
  python3 - "$1" <<'PY'
import os, sys
d = sys.argv[1]
text = b"".join(b"%08d compressible text for many units\n" % i for i in range(900000))[:26 << 20]
with open(os.path.join(d, "c/big"), "r+b") as f:     # 26 MiB in units of 8 KiB
    f.write(text)
one, two = open(os.path.join(d, "p/one"), "wb", buffering=0), open(os.path.join(d, "p/two"), "wb", buffering=0)
for i in range(1500):                                 # one cluster each, in turn
    one.write(bytes([i % 253]) * 512)
    two.write(bytes([i % 247]) * 512)
one.close(); two.close()
os.truncate(os.path.join(d, "p/one"), 1000)           # the extension records go again
with open(os.path.join(d, "p/theirs"), "ab") as f:   # a list ntfs-3g wrote, rewritten
    f.write(b"t" * 300000)
with open(os.path.join(d, "c/made"), "wb") as f:      # made by stelvane in the compressed directory
    f.write(text[:1 << 20])
with open(os.path.join(d, "c/small"), "wb") as f:
    f.write(b"hello\n")
PY
}
mount_ours
cmp -s "$mnt/p/theirs" "$ref/p/theirs" || fail "stelvane reads ntfs-3g's listed file wrong"
change "$mnt" || fail "a change through stelvane failed"
unmount_ours
change "$ref"

status=0
for f in c/big c/made c/small p/one p/two p/theirs; do
  if ! cmp -s <(ntfscat "$img" "/$f" 2>/dev/null) "$ref/$f"; then
    echo "FAIL: /$f reads back differently through ntfscat"; status=1
  fi
done
for f in /c/big /p/two /p/theirs; do
  form=$(list_form $f)
  [ "$form" = non-resident ] || { echo "FAIL: $f has attribute list: $form"; status=1; }
done
extents() { ntfsinfo -F "$1" -v "$img" 2>/dev/null | grep -c 'Dumping attribute \$DATA' || true; }
[ "$(extents /p/one)" = 1 ] || { echo "FAIL: /p/one kept $(extents /p/one) extents"; status=1; }
[ "$(extents /c/big)" -gt 20 ] || { echo "FAIL: /c/big has only $(extents /c/big) extents"; status=1; }
compressed() { ntfsinfo -F "$1" -v "$img" 2>/dev/null | grep -c "Compression unit:.*4" || true; }
[ "$(compressed /c/big)" -gt 0 ] || { echo "FAIL: /c/big is not compressed"; status=1; }
# A new file takes the directory's security id, not its compressed attribute.
[ "$(compressed /c/made)" = 0 ] || { echo "FAIL: /c/made was compressed"; status=1; }
( cd "$ref" && find . -type f -exec sha256sum {} + ) > "$work/manifest"
"$check" ntfs "$img" "$work/manifest" || status=1

# Read back through stelvane; then deleting a listed file gives its clusters back.
mount_ours
for f in c/big p/two p/theirs c/made; do
  cmp -s "$mnt/$f" "$ref/$f" || { echo "FAIL: stelvane reads /$f wrong"; status=1; }
done
rm "$mnt/p/two" "$mnt/c/big"
unmount_ours
rm "$ref/p/two" "$ref/c/big"
( cd "$ref" && find . -type f -exec sha256sum {} + ) > "$work/manifest"
"$check" ntfs "$img" "$work/manifest" || status=1
[ $status = 0 ] && echo PASS
exit $status
