#!/usr/bin/env bash
# make-image.sh IMAGE CLUSTER_SIZE [SECTOR_SIZE] [SIZE_MB] [ENTRIES]
# Builds an NTFS image with mkntfs and fills it through ntfs-3g with the cases
# the reading tests walk: many entries in one directory, mixed-case and
# non-ASCII names, hard links, holes, compressed and fragmented files, an
# attribute list, deep nesting, a 255-character name.
set -euo pipefail
image=$1 cluster=$2 sector=${3:-512} size=${4:-96} entries=${5:-2500}
. "$(dirname "$0")/../support/e2e.sh"
e2e_workdir ntfs-make-image
mnt=$work/mnt
rm -f "$image"
truncate -s "${size}M" "$image"
mkntfs -q -F -f -c "$cluster" -s "$sector" -L "Tarnwell Test" "$image" >/dev/null 2>&1
mkdir -p "$mnt"
ntfs-3g -o compression "$image" "$mnt"
cd "$mnt"

echo hello > small.txt
: > empty.txt
head -c 5000 /dev/zero | tr '\0' 'x' > fivek.txt
# Many entries in one directory: several index levels.
mkdir many
ENTRIES=$entries python3 -c '
import os
for i in range(1, int(os.environ["ENTRIES"]) + 1):
    open("many/entry-%05d-with-a-longer-name.txt" % i, "w").write("%d\n" % i)
'
# Names other systems write: mixed case, accents, other scripts, astral plane.
mkdir names
for n in "Ärger.txt" "ärger2.txt" "ÉCOLE" "straße.txt" "Ωμέγα.txt" "日本語.txt" "😀.txt" "Case.txt" "case.txt" "ZZZ" "aaa"; do
  echo "$n" > "names/$n"
done
long=$(printf 'L%.0s' $(seq 1 255))
echo long > "names/$long"
# Hard links in one directory and across directories.
mkdir links
echo linked > links/a.txt
ln links/a.txt links/b.txt
ln links/a.txt names/c-link.txt
# Holes: a sparse file with data in the middle and at the end.
truncate -s 20M holes.bin
printf 'middle' | dd of=holes.bin bs=1 seek=$((7*1024*1024)) conv=notrunc status=none
printf 'end' | dd of=holes.bin bs=1 seek=$((20*1024*1024-3)) conv=notrunc status=none
# Growth by truncate leaves the initialized size behind the data size.
echo start > grown.bin
truncate -s 3M grown.bin
# Deep nesting.
d=deep; for i in $(seq 1 12); do d=$d/level$i; done; mkdir -p "$d"; echo bottom > "$d/file.txt"
# Fragmented files: two files appended to in turns.
python3 - <<'PY'
import os
a, b = open("frag-a.bin", "ab"), open("frag-b.bin", "ab")
for i in range(600):
    for f, c in ((a, b"A"), (b, b"B")):
        f.write(bytes([(i * 7 + c[0]) & 0xFF]) * 700 + i.to_bytes(4, "little"))
        f.flush()
a.close(); b.close()
PY
# Compressed files (ntfs-3g compresses with clusters up to 4 KiB).
if [ "$cluster" -le 4096 ]; then
  mkdir comp
  python3 -c "import os; os.setxattr('comp', 'system.ntfs_attrib_be', bytes.fromhex('00000800'))"
  seq 1 200000 > comp/numbers.txt
  head -c 200000 /dev/urandom > comp/random.bin
  head -c 100000 /dev/zero > comp/zeros.bin
  (seq 1 3000; head -c 70000 /dev/urandom; seq 1 3000) > comp/mixed.bin
fi
head -c 1500000 /dev/urandom > random.bin
cd /
e2e_unmount "$image" "$mnt"
