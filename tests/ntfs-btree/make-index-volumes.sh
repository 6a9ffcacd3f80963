#!/usr/bin/env bash
# make-index-volumes.sh WORKDIR [WINDOWS_IMAGE.gz]
# Builds directory indexes to read, with the ntfs-3g tools as makers and oracle:
#   mk-*     a volume made by mkntfs whose directory /d was filled through ntfs-3g with
#            long, mixed-case and non-ASCII names (names listed in mk-names.txt, UTF-8)
#   win-*    the root directory of a Windows-made volume (partition at sector 128), its
#            names as ntfsls lists them in win-names.txt
# For each: *-root.bin ($INDEX_ROOT value), *-alloc.bin ($INDEX_ALLOCATION), *-upcase.bin,
# *-geometry.txt ("CLUSTER_SIZE INDEX_RECORD_SIZE").
set -euo pipefail
work=$1 windows=${2:-}
extract() { # IMAGE PATH PREFIX
    local image=$1 path=$2 out=$work/$3 cluster record size lcn length
    ntfscat -a 0x90 -n '$I30' "$image" "$path" >"$out-root.bin"
    ntfscat -i 10 "$image" >"$out-upcase.bin"
    read -r cluster record < <(ntfsinfo -m "$image" |
        awk -F: '/Cluster Size/ {c = $2} /Index Block Size/ {i = $2} END {print c + 0, i + 0}')
    echo "$cluster $record" >"$out-geometry.txt"
    # $INDEX_ALLOCATION as it lies on disk (ntfscat would hand it back with the update
    # sequences already undone): its clusters, run by run.
    size=$(ntfscat -a 0xA0 -n '$I30' "$image" "$path" | wc -c)
    : >"$out-alloc.bin"
    while read -r lcn length; do
        dd if="$image" bs="$cluster" skip=$((lcn)) count=$((length)) status=none >>"$out-alloc.bin"
    done < <(ntfsinfo -v -F "$path" "$image" | awk '
        /Dumping attribute/ { inalloc = /\$INDEX_ALLOCATION/ }
        inalloc && /^[ \t]+0x[0-9a-fA-F]+[ \t]+0x[0-9a-fA-F]+[ \t]+0x[0-9a-fA-F]+[ \t]*$/ { print $2, $3 }')
    truncate -s "$size" "$out-alloc.bin"
}

# Long names, accented and non-Latin names in both cases, and names whose order differs
# between a fold of a-z only and the volume's $UpCase.
awk 'BEGIN {
    for (i = 1; i <= 300; i++) { x = ""; for (k = 0; k <= i % 90; k++) x = x "x"; printf "file-%04d-%s\n", i, x }
    for (i = 1; i <= 60; i++)
        printf "Ébène-%d\néclair-%d\nÄpfel-%d\nöl-%d\nΩμέγα-%d\nωρα-%d\nЖук-%d\nящик-%d\n", i, i, i, i, i, i, i, i
    n = split("éa Éb straße Zeta zeta_ ABC abcd a b [x] ~tilde _under ǅ ǆx Ǆy", extra, " ")
    for (k = 1; k <= n; k++) print extra[k]
}' >"$work/mk-names.txt"

img=$work/mk.img
truncate -s 48M "$img"
mkntfs -F -q -f -L index "$img" >/dev/null 2>&1
mkdir -p "$work/mnt"
ntfs-3g "$img" "$work/mnt"
trap 'umount "$work/mnt" 2>/dev/null || true' EXIT
mkdir "$work/mnt/d"
(cd "$work/mnt/d" && xargs -d '\n' touch -- <"$work/mk-names.txt")
umount "$work/mnt"
trap - EXIT
# ntfs-3g writes its last changes after the unmount returns.
for _ in $(seq 1200); do pgrep -f -- "^ntfs-3g .*$img " >/dev/null || break; sleep 0.1; done
extract "$img" /d mk
rm -f "$img"

if [ -n "$windows" ] && [ -f "$windows" ]; then
    gzip -dc "$windows" | dd of="$work/win.raw" bs=512 skip=128 status=none
    extract "$work/win.raw" / win
    ntfsls -a -s "$work/win.raw" 2>/dev/null | grep -v '^\.\.$' >"$work/win-names.txt"
    rm -f "$work/win.raw"
fi
