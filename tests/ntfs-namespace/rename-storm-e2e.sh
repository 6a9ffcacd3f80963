#!/usr/bin/env bash
# rename-storm-e2e.sh STELVANE CHECK_VOLUME CLUSTER RENAMES [SEED]
# Random renames in one directory of an mkntfs volume served by stelvane through FUSE (new
# names of 5 to 160 characters, some onto existing names), the listing checked after each
# (rename-storm). No rename may fail or change another name. After unmount the volume is
# consistent to the ntfs-3g tools, which list the names we left and read every file back.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
stelvane=$1 check=$2 cluster=$3 renames=$4 seed=${5:-11}
. "$here/../support/e2e.sh"
e2e_need ntfs-3g mkntfs ntfsls python3
e2e_need_root_fuse
e2e_need_file "$check"
e2e_workdir ntfs-rename-storm
img=$work/image m=$work/m
mkdir -p "$m"
# Each of the 300 files takes a cluster at least.
truncate -s $(( cluster > 65536 ? 1024 : 128 ))M "$img"
mkntfs -q -F -f -c "$cluster" "$img" >/dev/null 2>&1
e2e_mount "$stelvane" "$img" "$m" Storm rw || exit 1

status=0
python3 "$(dirname "$check")/rename-storm" "$m" --renames "$renames" --seed "$seed" || status=1
(cd "$m" && find ./storm -type f -exec sha256sum {} +) | LC_ALL=C sort -k2 > "$work/manifest"
ls -A "$m/storm" | LC_ALL=C sort > "$work/ours"
e2e_unmount "$img" "$m"

"$check" ntfs "$img" "$work/manifest" || status=1
ntfsls -p /storm "$img" 2>/dev/null | grep -vxE '[.]{1,2}' | LC_ALL=C sort > "$work/theirs" || true
diff -u "$work/ours" "$work/theirs" > "$work/diff" || { head -10 "$work/diff"; echo "FAIL: ntfsls lists other names"; status=1; }
echo "$(wc -l < "$work/ours") names after $renames renames on $cluster-byte clusters"
exit $status
