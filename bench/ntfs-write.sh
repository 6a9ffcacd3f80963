#!/usr/bin/env bash
# NTFS write speed through stelvane beside ntfs-3g on the same image, in one run.
#   bench/ntfs-write.sh [--size MiB] [--append MiB] [--runs R]
# Makes an image with mkntfs holding two empty files made by ntfs-3g. For each
# of R runs (default 3), alternating which side goes first, each side gets a
# fresh copy of that image and, timed from the first write until its daemon
# has exited after unmount and the image is synced (so the data are on the medium):
#   sequential write of --size MiB (default 1024) into the empty file,
#   rewrite of the same bytes in place on a fresh mount,
#   appending --append MiB (default 64) 4 KiB at a time.
# The written file is checked with sha256 through ntfs-3g first. Prints medians and ratios.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

size=1024 append=64 runs=3
bench_options 0 "$0 [--size MiB] [--append MiB] [--runs R]" "$@"

bench_start ntfs-write

pristine=$work/pristine.img
img=$work/ntfs.img
mnt=$work/mnt
truncate -s $((size + append + 512))M "$pristine"
out=$(mkntfs -F -Q -q "$pristine" 2>&1) || die "mkntfs failed: $out"
mkdir -p "$mnt"
mounts+=("$mnt")
ntfs-3g "$pristine" "$mnt" || die "ntfs-3g mount failed"
: > "$mnt/seq.bin"
: > "$mnt/app.bin"
unmount_wait "$mnt" "$pristine"
head -c "${size}M" /dev/urandom > "$work/src"
want=$(sha256sum < "$work/src" | cut -d' ' -f1)


# One timed pass: the dd arguments after the side; prints seconds, data on disk included.
timed() {
    local side=$1 t0 t1; shift
    drop_caches
    mount_side "$side" "$img" "$mnt" -o big_writes
    t0=$(now)
    dd "$@" status=none || die "$side: dd $* failed"
    unmount_wait "$mnt" "$img"
    # Both sides pay for getting the data onto the medium (stelvane flushes its device itself).
    sync "$img"
    t1=$(now)
    elapsed "$t0" "$t1"
}

# Both sides' sequential writes must read back right through ntfs-3g.
for side in ours peer; do
    cp --sparse=always "$pristine" "$img"
    timed "$side" if="$work/src" of="$mnt/seq.bin" bs=1M conv=notrunc >/dev/null
    mount_ntfs3g_ro "$img" "$mnt"
    got=$(sha256sum < "$mnt/seq.bin" | cut -d' ' -f1) || true
    unmount_wait "$mnt" "$img"
    [[ $got == "$want" ]] || die "$side: seq.bin reads back wrong through ntfs-3g"
done
echo "check: both sides' sequential writes read back with the right sha256 through ntfs-3g"

declare -a seq_ours seq_peer re_ours re_peer app_ours app_peer
for ((r = 0; r < runs; r++)); do
    if ((r % 2 == 0)); then order="ours peer"; else order="peer ours"; fi
    for side in $order; do
        cp --sparse=always "$pristine" "$img"
        s=$(timed "$side" if="$work/src" of="$mnt/seq.bin" bs=1M conv=notrunc)
        w=$(timed "$side" if="$work/src" of="$mnt/seq.bin" bs=1M conv=notrunc)
        a=$(timed "$side" if="$work/src" of="$mnt/app.bin" bs=4k count=$((append * 256)) oflag=append conv=notrunc)
        if [[ $side == ours ]]; then seq_ours+=("$s"); re_ours+=("$w"); app_ours+=("$a")
        else seq_peer+=("$s"); re_peer+=("$w"); app_peer+=("$a"); fi
    done
    echo "run $((r + 1)): write ours ${seq_ours[r]}s ntfs-3g ${seq_peer[r]}s; rewrite ours ${re_ours[r]}s" \
         "ntfs-3g ${re_peer[r]}s; append ours ${app_ours[r]}s ntfs-3g ${app_peer[r]}s"
done

so=$(median "${seq_ours[@]}") sp=$(median "${seq_peer[@]}")
wo=$(median "${re_ours[@]}") wp=$(median "${re_peer[@]}")
ao=$(median "${app_ours[@]}") ap=$(median "${app_peer[@]}")
echo
echo "NTFS writes, medians of $runs runs (fresh mount, caches dropped, until exit and sync), load average: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-34s %10s %10s %8s\n' "" "stelvane" "ntfs-3g" "ratio"
printf '%-34s %9ss %9ss %8s\n' "sequential write ${size} MiB" "$so" "$sp" "$(ratio "$sp" "$so")"
printf '%-34s %10s %10s\n' "  MB/s" "$(mbs "$size" "$so")" "$(mbs "$size" "$sp")"
printf '%-34s %9ss %9ss %8s\n' "rewrite in place ${size} MiB" "$wo" "$wp" "$(ratio "$wp" "$wo")"
printf '%-34s %9ss %9ss %8s\n' "append ${append} MiB, 4 KiB at a time" "$ao" "$ap" "$(ratio "$ap" "$ao")"
echo "ratio = ntfs-3g time / stelvane time (above 1: stelvane is faster)"
