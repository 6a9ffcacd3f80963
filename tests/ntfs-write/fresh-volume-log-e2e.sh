#!/usr/bin/env bash
# fresh-volume-log-e2e.sh STELVANE CHECK_VOLUME
# A fresh `mkntfs -Q` volume has no record free for a new file (records 16 to 23 stay the
# system's), so stelvane grows $MFT with the first files, and again every few files, as ntfs-3g
# does. That is the table's ordinary growth, no event for the service log: after mounting and
# filling such a volume the log holds the mount and no word of a full $MFT, and the volume checks.
set -euo pipefail
stelvane=$1 check=$2
. "$(dirname "$0")/../support/e2e.sh"
# A /tmp of its own, so that the service log (its path is fixed under /tmp) is this test's alone.
e2e_private_tmp "$@"
e2e_fuse_test ntfs-fresh-log-e2e "$check" ntfs-3g mkntfs
img=$work/img m=$work/m log=/tmp/mounter-log.log
mkdir -p "$m"
truncate -s 64M "$img"
mkntfs -F -Q -q "$img" >/dev/null 2>&1
fail=0
bad() { echo "FAIL: $*"; fail=1; }

e2e_mount "$stelvane" "$img" "$m" Fresh rw || exit 1
for i in $(seq 40); do echo "file $i" >"$m/f$i"; done
mkdir "$m/d" && : >"$m/d/inner"
e2e_unmount "$img" "$m" || exit 1
grep -q "Mount volume, device : $img" "$log" || bad "the service log does not hold the mount: $(tail -3 "$log" 2>&1)"
if grep -qi 'MFT file is full' "$log"; then bad "the service log says: $(grep -i -m1 'MFT file is full' "$log")"; fi
"$check" ntfs "$img" >"$work/check" 2>&1 || { bad "check-volume:"; grep -v '^PASS' "$work/check"; }
[ "$(ntfscat "$img" /f40 2>&1)" = "file 40" ] || bad "ntfs-3g reads /f40 otherwise"
[ $fail = 0 ] && echo "PASS: \$MFT grows without a word in the service log"
exit $fail
