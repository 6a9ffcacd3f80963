#!/usr/bin/env bash
# exFAT: what reading many small files costs on stelvane's read-write mount, beside its read-only
# mount of the same loop device (which can write nothing), in one run.
#   bench/exfat-read.sh [--files N] [--runs R] [--load]
# Makes an exFAT image, fills it through stelvane with N files of 4 KiB (default 1,000) whose
# access times lie a year back, then R times (default 3), alternating which side goes first: a
# fresh mount with the caches dropped reads every file once (one process), and the unmount
# follows. Reading must cost no writes and no device flushes, so the read-write mount should read
# as fast as the read-only one. --load keeps another program writing and syncing to disk
# meanwhile, where every flush of the device waits for it.
# Prints medians and ratios (read-only time / read-write time; near 1: reading writes nothing).
set -euo pipefail
source "$(dirname "$0")/lib.sh"

files=1000 runs=3 load=
while (($#)); do
    case $1 in
    --files) files=$2; shift ;;
    --runs) runs=$2; shift ;;
    --load) load=1 ;;
    *) die "usage: $0 [--files N] [--runs R] [--load]" ;;
    esac
    shift
done
bench_start exfat-read

img=$work/exfat.img mnt=$work/mnt
truncate -s 256M "$img"
mkfs.exfat "$img" >/dev/null || die "mkfs.exfat failed"
loop=$(losetup -f --show "$img") || die "losetup failed"
trap 'cleanup_mounts; [[ -n ${writer:-} ]] && kill "$writer" 2>/dev/null; losetup -d "$loop" 2>/dev/null; rm -rf "$work"' EXIT
mkdir -p "$mnt"
mounts+=("$mnt")

mount_one() {  # ours (read-write) | peer (read-only)
    if [[ $1 == ours ]]; then
        "$stelvane" "$loop" "$mnt" "$volname" || die "stelvane $loop failed"
    else
        "$stelvane" "$loop" "$mnt" "$volname" ro || die "stelvane $loop ro failed"
    fi
    wait_mounted "$mnt" || die "$1: the mount did not appear"
}
unmount_one() {
    local i
    fusermount -u "$mnt" || die "fusermount -u failed"
    for ((i = 0; i < 2400; i++)); do
        [[ -z $(image_users "$loop") ]] && return 0
        sleep 0.05
    done
    die "the daemon serving $loop did not exit after unmount"
}

echo "filling the image through stelvane: $files files of 4 KiB ..."
mount_one ours
mkdir "$mnt/dir"
python3 - "$mnt/dir" "$files" <<'PY'
import os, sys
d, n = sys.argv[1], int(sys.argv[2])
year_ago = os.stat(d).st_mtime - 366 * 86400
for i in range(n):
    p = f"{d}/file-{i:05d}.txt"
    with open(p, "wb") as f:
        f.write(bytes([i % 256]) * 4096)
    os.utime(p, (year_ago, year_ago - 60))
PY
unmount_one

# Writes and flushes of the device while a side reads: from /sys/block (write requests and flushes
# completed).
stat_line() { cat "/sys/block/${loop#/dev/}/stat"; }
writes_of() { awk '{ print $5 }' <<<"$1"; }
flushes_of() { awk '{ print (NF >= 17) ? $16 : 0 }' <<<"$1"; }

# One timed round: prints "read-seconds read+unmount-seconds writes flushes".
round() {
    local side=$1 t0 t1 t2 s0 s1
    drop_caches
    mount_one "$side"
    s0=$(stat_line)
    t0=$(now)
    python3 - "$mnt/dir" "$files" <<'PY' || die "$side: reading failed"
import sys
d, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    with open(f"{d}/file-{i:05d}.txt", "rb") as f:
        if len(f.read()) != 4096:
            sys.exit("short read")
PY
    t1=$(now)
    s1=$(stat_line)
    unmount_one
    t2=$(now)
    echo "$(elapsed "$t0" "$t1") $(elapsed "$t0" "$t2") $(( $(writes_of "$s1") - $(writes_of "$s0") )) $(( $(flushes_of "$s1") - $(flushes_of "$s0") ))"
}

if [[ -n $load ]]; then
    # Another program writing 64 MiB and syncing, again and again, on the disk that holds /var/tmp.
    ( while :; do dd if=/dev/zero of=/var/tmp/tw-bench-load bs=1M count=64 conv=fsync status=none; done ) &
    writer=$!
fi

declare -a read_ours read_peer all_ours all_peer
for ((r = 0; r < runs; r++)); do
    if ((r % 2 == 0)); then order="ours peer"; else order="peer ours"; fi
    for side in $order; do
        read -r t tu w f < <(round "$side")
        if [[ $side == ours ]]; then read_ours+=("$t"); all_ours+=("$tu"); else read_peer+=("$t"); all_peer+=("$tu"); fi
        echo "run $((r + 1)) $side: read ${t}s, with the unmount ${tu}s; while reading: $w device writes, $f flushes"
    done
done
[[ -n $load ]] && { kill "$writer" 2>/dev/null; wait "$writer" 2>/dev/null || true; writer=; rm -f /var/tmp/tw-bench-load; }

ro=$(median "${read_ours[@]}") rp=$(median "${read_peer[@]}")
ao=$(median "${all_ours[@]}") ap=$(median "${all_peer[@]}")
echo
echo "exFAT, reading $files cold files of 4 KiB, medians of $runs runs${load:+, another program writing meanwhile}, load average: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-34s %10s %10s %8s\n' "" "rw" "ro" "ratio"
printf '%-34s %9ss %9ss %8s\n' "read $files files" "$ro" "$rp" "$(ratio "$rp" "$ro")"
printf '%-34s %9ss %9ss %8s\n' "read, then unmount" "$ao" "$ap" "$(ratio "$ap" "$ao")"
echo "ratio = read-only time / read-write time (near 1: reading on the read-write mount writes nothing)"
