#!/usr/bin/env bash
# NTFS read speed through stelvane beside ntfs-3g on the same image, in one run.
#   bench/ntfs-read.sh [--size MiB] [--full] [--files N] [--runs R]
# Makes an image with mkntfs, fills it through ntfs-3g with one large file (default 256 MiB;
# --full reads 1 GiB) and a directory of N files (default 10,000), then, R times (default 3),
# alternating which side goes first: a fresh read-only mount with caches dropped reads the file
# sequentially, and another walks the directory (stat of every entry). Prints medians and ratios.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

size=256 files=10000 runs=3
bench_options 1024 "$0 [--size MiB] [--full] [--files N] [--runs R]" "$@"

bench_start ntfs

img=$work/ntfs.img
mnt=$work/mnt
truncate -s $((size + 256))M "$img"
out=$(mkntfs -F -Q -q "$img" 2>&1) || die "mkntfs failed: $out"

echo "filling the image through ntfs-3g: ${size} MiB file, ${files} files ..."
head -c "${size}M" /dev/urandom > "$work/big.src"
want=$(sha256sum < "$work/big.src" | cut -d' ' -f1)
mkdir -p "$mnt"
mounts+=("$mnt")
ntfs-3g "$img" "$mnt" || die "ntfs-3g mount for filling failed"
cp "$work/big.src" "$mnt/big.bin"
mkdir "$mnt/dir"
for ((i = 0; i < files; i++)); do
    printf 'entry %d\n' "$i" > "$mnt/dir/file-$i.txt"
done
unmount_wait "$mnt" "$img"
rm -f "$work/big.src"

# One timed read of the large file; prints seconds.
time_read() {
    local side=$1 t0 t1
    drop_caches
    if [[ $side == ours ]]; then mount_stelvane "$img" "$mnt" ro; else mount_ntfs3g_ro "$img" "$mnt"; fi
    t0=$(now)
    dd if="$mnt/big.bin" of=/dev/null bs=1M status=none || die "$side: reading big.bin failed"
    t1=$(now)
    unmount_wait "$mnt" "$img"
    elapsed "$t0" "$t1"
}

# One timed walk of the directory (readdir and lstat of every entry); prints seconds.
time_walk() {
    local side=$1 t0 t1 n
    drop_caches
    if [[ $side == ours ]]; then mount_stelvane "$img" "$mnt" ro; else mount_ntfs3g_ro "$img" "$mnt"; fi
    t0=$(now)
    n=$(find "$mnt/dir" -mindepth 1 -printf '%s\n' | wc -l)
    t1=$(now)
    unmount_wait "$mnt" "$img"
    [[ $n == "$files" ]] || die "$side: walk saw $n entries, expected $files"
    elapsed "$t0" "$t1"
}

# The bytes must be right before the speed means anything.
for side in ours peer; do
    drop_caches
    if [[ $side == ours ]]; then mount_stelvane "$img" "$mnt" ro; else mount_ntfs3g_ro "$img" "$mnt"; fi
    got=$(sha256sum < "$mnt/big.bin" | cut -d' ' -f1) || true
    one=$(cat "$mnt/dir/file-$((files - 1)).txt" 2>/dev/null) || true
    unmount_wait "$mnt" "$img"
    [[ $got == "$want" ]] || die "$side: big.bin reads back wrong (sha256 $got, expected $want)"
    [[ $one == "entry $((files - 1))" ]] || die "$side: dir/file-$((files - 1)).txt reads back '$one'"
done
echo "check: both sides read big.bin with the right sha256"

declare -a read_ours read_peer walk_ours walk_peer
for ((r = 0; r < runs; r++)); do
    if ((r % 2 == 0)); then order="ours peer"; else order="peer ours"; fi
    for side in $order; do
        t=$(time_read "$side")
        if [[ $side == ours ]]; then read_ours+=("$t"); else read_peer+=("$t"); fi
        t=$(time_walk "$side")
        if [[ $side == ours ]]; then walk_ours+=("$t"); else walk_peer+=("$t"); fi
    done
    echo "run $((r + 1)): read ours ${read_ours[r]}s ntfs-3g ${read_peer[r]}s; walk ours ${walk_ours[r]}s ntfs-3g ${walk_peer[r]}s"
done

ro=$(median "${read_ours[@]}") rp=$(median "${read_peer[@]}")
wo=$(median "${walk_ours[@]}") wp=$(median "${walk_peer[@]}")
echo
echo "NTFS read-only, medians of $runs runs (fresh mount, caches dropped), load average: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-34s %10s %10s %8s\n' "" "stelvane" "ntfs-3g" "ratio"
printf '%-34s %9ss %9ss %8s\n' "sequential read ${size} MiB" "$ro" "$rp" "$(ratio "$rp" "$ro")"
printf '%-34s %10s %10s\n' "  MB/s" "$(mbs "$size" "$ro")" "$(mbs "$size" "$rp")"
printf '%-34s %9ss %9ss %8s\n' "walk + stat ${files} entries" "$wo" "$wp" "$(ratio "$wp" "$wo")"
echo "ratio = ntfs-3g time / stelvane time (above 1: stelvane is faster)"
