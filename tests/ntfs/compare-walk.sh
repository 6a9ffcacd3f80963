#!/usr/bin/env bash
# compare-walk.sh WALK_TOOL IMAGE [SECTOR_SIZE]
# Lists IMAGE through ntfs-3g (path, type, size, mtime, SHA-256 of each file)
# and through our engine, and compares the two listings.
set -euo pipefail
tool=$1 image=$2 sector=${3:-512}
. "$(dirname "$0")/../support/e2e.sh"
e2e_workdir ntfs-compare-walk
mnt=$work/mnt
mkdir -p "$mnt"
before=$(sha256sum "$image" | cut -d' ' -f1)
ntfs-3g -o ro "$image" "$mnt"
python3 "$(dirname "$0")/list-tree.py" "$mnt" > "$work/expected"
e2e_unmount "$image" "$mnt"
"$tool" "$image" "$sector" | cut -f1-4,6 | LC_ALL=C sort > "$work/actual"
after=$(sha256sum "$image" | cut -d' ' -f1)
status=0
if ! diff -u "$work/expected" "$work/actual" > "$work/diff"; then
  head -40 "$work/diff"
  status=1
fi
if [ "$before" != "$after" ]; then
  echo "the image changed while it was read"
  status=1
fi
echo "$(wc -l < "$work/expected") entries compared"
exit $status
