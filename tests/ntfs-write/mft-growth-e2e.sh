#!/usr/bin/env bash
# mft-growth-e2e.sh STELVANE CHECK_VOLUME CLUSTER HOLES FILES
# $MFT grows past its base record through stelvane: on a volume whose free space
# is HOLES single clusters, FILES new files and some directories need so many
# $MFT runs that $DATA spreads over extension records behind an attribute list.
# The oracle tools then check the volume and read every file back, and stelvane
# mounts it again, finds every name and deletes half of them.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
stelvane=$1 check=$2 cluster=$3 holes=$4 files=$5
. "$here/../support/e2e.sh"
e2e_fuse_test ntfs-mft-e2e "$check" ntfs-3g mkntfs
img=$work/image m=$work/m
mkdir -p "$m"
truncate -s 64M "$img"
mkntfs -q -F -f -c "$cluster" "$img" >/dev/null 2>&1
ntfs-3g "$img" "$m"
python3 "$here/fragment.py" "$m" "$cluster" "$holes"
e2e_unmount "$img" "$m"

mount_ours() { e2e_mount "$stelvane" "$img" "$m" Mft rw; }
unmount_ours() { e2e_unmount "$img" "$m" && sync "$img"; }
status=0
bad() { echo "FAIL: $*"; status=1; }

# Files in 20 directories, so that no one directory index needs many runs;
# every seventh file gets data of its own length and bytes.
mount_ours
python3 - "$m" "$files" "$work/manifest" <<'PY' || bad "creating files through stelvane"
import hashlib, os, random, sys
m, files, manifest = sys.argv[1], int(sys.argv[2]), sys.argv[3]
rng = random.Random(files)
for d in range(20):
    os.mkdir("%s/d%02d" % (m, d))
with open(manifest, "w") as out:
    for i in range(files):
        path = "d%02d/f%05d" % (i % 20, i)
        data = rng.randbytes(rng.randrange(1, 9000)) if i % 7 == 0 else b""
        with open(os.path.join(m, path), "wb") as f:
            f.write(data)
        out.write("%s  ./%s\n" % (hashlib.sha256(data).hexdigest(), path))
PY
unmount_ours

# $DATA of $MFT has pieces outside record 0, behind an attribute list.
ntfsinfo -v -i 0 "$img" > "$work/info" 2>&1 || bad "ntfsinfo of \$MFT"
grep -q 'ATTRIBUTE_LIST' "$work/info" || bad "\$MFT has no attribute list"
grep -q 'Dumping attribute \$DATA (0x80) from mft record [1-9]' "$work/info" ||
  { grep 'Dumping attribute' "$work/info"; bad "\$MFT's \$DATA has no piece in an extension record"; }
"$check" ntfs "$img" "$work/manifest" || bad "check-volume after the creates"

# ntfs-3g reads every file back.
ntfs-3g -o ro "$img" "$m"
(cd "$m" && sha256sum --quiet -c "$work/manifest") || bad "ntfs-3g reads other data"
e2e_unmount "$img" "$m"

# stelvane lists every name and deletes every other file.
mount_ours
(cd "$m" && find d?? -type f | LC_ALL=C sort) > "$work/ours"
sed 's|^.*  \./||' "$work/manifest" | LC_ALL=C sort > "$work/want"
diff -q "$work/want" "$work/ours" >/dev/null || { diff "$work/want" "$work/ours" | head -5 || true; bad "stelvane lists other names"; }
awk 'NR % 2 == 1 { sub(/^.*  \.\//, ""); print }' "$work/manifest" > "$work/gone"
(cd "$m" && xargs rm < "$work/gone") || bad "deleting through stelvane"
unmount_ours
awk 'NR % 2 == 0' "$work/manifest" > "$work/kept"
"$check" ntfs "$img" "$work/kept" || bad "check-volume after the deletes"
ntfs-3g -o ro "$img" "$m"
while IFS= read -r p; do [ ! -e "$m/$p" ] || { bad "$p is still there"; break; }; done < "$work/gone"
(cd "$m" && sha256sum --quiet -c "$work/kept") || bad "ntfs-3g reads other data after the deletes"
e2e_unmount "$img" "$m"
exit $status
