#!/usr/bin/env bash
# extract-windows-file.sh IMAGE.gz WORKDIR PATH
# Unpacks a disk image whose NTFS partition starts at sector 128 into WORKDIR/part.raw and,
# with the ntfs-3g tools as oracle, writes for the file PATH:
#   runs.txt      "VCN LCN LENGTH" per run of its $DATA (C integer syntax), LCN -1 for a hole
#   geometry.txt  "CLUSTER_SIZE UNIT_CLUSTERS DATA_SIZE"
#   expected.bin  the file's contents as ntfscat reads them
set -euo pipefail
image=$1 work=$2 path=$3
gzip -dc "$image" | dd of="$work/part.raw" bs=64K skip=1 iflag=fullblock status=none
ntfsinfo -v -F "$path" "$work/part.raw" >"$work/info.txt"
ntfscat "$work/part.raw" "$path" >"$work/expected.bin"
cluster=$(ntfsinfo -m "$work/part.raw" | awk -F: '/Cluster Size/ {gsub(/[ \t]/, "", $2); print $2}')
awk '
  /Dumping attribute \$DATA/ { indata = 1 }
  indata && /Compression unit:/ { unit = 2 ^ $3 }
  indata && /Data size:/ && !size { size = $3 }
  indata && /^[ \t]+0x[0-9a-fA-F]+[ \t]+(0x[0-9a-fA-F]+|<HOLE>)[ \t]+0x[0-9a-fA-F]+[ \t]*$/ {
    lcn = ($2 == "<HOLE>") ? "-1" : $2
    print $1, lcn, $3 > "'"$work"'/runs.txt"
  }
  END { printf "%d %d\n", unit, size > "'"$work"'/geometry.part" }
' "$work/info.txt"
echo "$cluster $(cat "$work/geometry.part")" >"$work/geometry.txt"
test -s "$work/runs.txt"
