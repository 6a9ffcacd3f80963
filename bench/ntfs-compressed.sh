#!/usr/bin/env bash
# Writing and reading a compressible file in a compressed directory, through
# stelvane beside ntfs-3g (-o compression) on the same kind of image, in one run.
#   bench/ntfs-compressed.sh [--size MiB] [--runs R]
# Makes an image with mkntfs and, through ntfs-3g, a directory with the
# compressed attribute holding an empty file for each side (the files inherit
# the attribute). Each run, alternating which side goes first: a fresh mount
# writes the file (default 256 MiB of text, dd bs=1M, timed up to the end of
# the unmount, so the data is on the image), and another fresh mount with
# caches dropped reads it back. Checks the bytes through the other side and
# prints medians, the ratio and the compressed size.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

size=256 runs=3
bench_options 0 "$0 [--size MiB] [--runs R]" "$@"

bench_start ntfs-compressed

img=$work/ntfs.img
mnt=$work/mnt
src=$work/text.src
echo "making ${size} MiB of compressible text ..."
python3 - "$src" "$size" <<'PY'
import random, sys
r = random.Random(1)
words = [("%x" % r.getrandbits(24)).encode() for _ in range(4000)]
out, want = open(sys.argv[1], "wb"), int(sys.argv[2]) << 20
n = 0
while n < want:
    line = b"%08d " % n + b" ".join(r.choice(words) for _ in range(12)) + b"\n"
    out.write(line); n += len(line)
out.truncate(want)
PY
want=$(sha256sum < "$src" | cut -d' ' -f1)

fresh_image() {
    rm -f "$img"
    truncate -s $((size + 256))M "$img"
    local out
    out=$(mkntfs -F -Q -q -c 4096 "$img" 2>&1) || die "mkntfs failed: $out"
    mkdir -p "$mnt"
    mounts+=("$mnt")
    ntfs-3g -o compression "$img" "$mnt" || die "ntfs-3g mount failed"
    mkdir "$mnt/c"
    python3 -c "import os,struct,sys; p=sys.argv[1]; a=struct.unpack('<I',os.getxattr(p,'system.ntfs_attrib'))[0]; os.setxattr(p,'system.ntfs_attrib',struct.pack('<I',a|0x800))" "$mnt/c"
    : > "$mnt/c/ours.bin"
    : > "$mnt/c/peer.bin"
    unmount_wait "$mnt" "$img"
}


# One timed write of the whole file over its empty self; prints seconds.
time_write() {
    local side=$1 t0 t1
    drop_caches
    mount_side "$side" "$img" "$mnt" -o compression
    t0=$(now)
    dd if="$src" of="$mnt/c/$side.bin" bs=1M conv=notrunc status=none || die "$side: writing failed"
    unmount_wait "$mnt" "$img"
    t1=$(now)
    elapsed "$t0" "$t1"
}

time_read() {
    local side=$1 t0 t1
    drop_caches
    mount_side "$side" "$img" "$mnt" -o compression
    t0=$(now)
    dd if="$mnt/c/$side.bin" of=/dev/null bs=1M status=none || die "$side: reading failed"
    t1=$(now)
    unmount_wait "$mnt" "$img"
    elapsed "$t0" "$t1"
}

declare -a write_ours write_peer read_ours read_peer
for ((r = 0; r < runs; r++)); do
    fresh_image
    if ((r % 2 == 0)); then order="ours peer"; else order="peer ours"; fi
    for side in $order; do
        t=$(time_write "$side")
        if [[ $side == ours ]]; then write_ours+=("$t"); else write_peer+=("$t"); fi
        t=$(time_read "$side")
        if [[ $side == ours ]]; then read_ours+=("$t"); else read_peer+=("$t"); fi
    done
    # Each side reads what the other wrote: the bytes must be right for the speed to mean anything.
    mount_side peer "$img" "$mnt" -o compression
    got=$(sha256sum < "$mnt/c/ours.bin" | cut -d' ' -f1)
    unmount_wait "$mnt" "$img"
    [[ $got == "$want" ]] || die "ntfs-3g reads stelvane's file wrong (sha256 $got)"
    mount_side ours "$img" "$mnt" -o compression
    got=$(sha256sum < "$mnt/c/peer.bin" | cut -d' ' -f1)
    unmount_wait "$mnt" "$img"
    [[ $got == "$want" ]] || die "stelvane reads ntfs-3g's file wrong (sha256 $got)"
    ours_alloc=$(ntfsinfo -F /c/ours.bin -v "$img" 2>/dev/null | awk '/Compressed size/ && !f {print $3; f = 1}')
    peer_alloc=$(ntfsinfo -F /c/peer.bin -v "$img" 2>/dev/null | awk '/Compressed size/ && !f {print $3; f = 1}')
    echo "run $((r + 1)): write ours ${write_ours[r]}s ntfs-3g ${write_peer[r]}s; read ours ${read_ours[r]}s ntfs-3g ${read_peer[r]}s; on disk ours ${ours_alloc:-?} ntfs-3g ${peer_alloc:-?} bytes"
done

wo=$(median "${write_ours[@]}") wp=$(median "${write_peer[@]}")
ro=$(median "${read_ours[@]}") rp=$(median "${read_peer[@]}")
echo
echo "NTFS compressed file, medians of $runs runs (fresh mount, caches dropped), load average: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-34s %10s %10s %8s\n' "" "stelvane" "ntfs-3g" "ratio"
printf '%-34s %9ss %9ss %8s\n' "write ${size} MiB (to unmount)" "$wo" "$wp" "$(ratio "$wp" "$wo")"
printf '%-34s %10s %10s\n' "  MB/s" "$(mbs "$size" "$wo")" "$(mbs "$size" "$wp")"
printf '%-34s %9ss %9ss %8s\n' "read ${size} MiB" "$ro" "$rp" "$(ratio "$rp" "$ro")"
printf '%-34s %10s %10s\n' "  MB/s" "$(mbs "$size" "$ro")" "$(mbs "$size" "$rp")"
echo "ratio = ntfs-3g time / stelvane time (above 1: stelvane is faster)"
