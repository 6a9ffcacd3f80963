#!/usr/bin/env bash
# What durability costs per close and per fsync on NTFS, stelvane beside ntfs-3g, in one run.
#   bench/ntfs-close.sh [--files N] [--runs R]
# Each side gets a fresh mkntfs image of its own and, R times (default 3, alternating which side
# goes first): creates N files of 4 KiB in one directory, each written and closed (default 2,000),
# then appends 4 KiB N times to one open file with an fsync after each. stelvane makes every
# close that wrote, and every fsync, durable on the device before it answers; ntfs-3g flushes
# nothing until unmount, so the ratios show the price of that guarantee. Both images are then
# checked by the ntfs-3g tools. Prints medians and ratios.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

files=2000 runs=3
bench_options 0 "$0 [--files N] [--runs R]" "$@"

bench_start ntfs-close
mnt=$work/mnt
check=$top/tests/tools/check-volume


# One round on a fresh image: prints "close fsync" seconds.
round() {
    local side=$1 img=$work/$1.img c f
    rm -f "$img"
    truncate -s 512M "$img"
    mkntfs -F -Q -q "$img" >/dev/null 2>&1 || die "mkntfs failed"
    mount_side "$side" "$img" "$mnt"
    mkdir "$mnt/d"
    # One process does every call, so that the figures are the file system's, not fork's.
    read -r c f < <(python3 - "$mnt/d" "$files" <<'PY'
import os, sys, time
d, n = sys.argv[1], int(sys.argv[2])
block = bytes(range(256)) * 16
t0 = time.monotonic()
for i in range(n):
    fd = os.open(os.path.join(d, "file-%d.txt" % i), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
    os.write(fd, block)
    os.close(fd)
t1 = time.monotonic()
fd = os.open(os.path.join(d, "log"), os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
for i in range(n):
    os.write(fd, block)
    os.fsync(fd)
os.close(fd)
t2 = time.monotonic()
print("%.3f %.3f" % (t1 - t0, t2 - t1))
PY
) || die "$side: writing failed"
    [[ -n $f ]] || die "$side: writing failed"
    unmount_wait "$mnt" "$img"
    if [[ -x $check ]]; then
        "$check" ntfs "$img" > "$work/check" 2>&1 || { cat "$work/check" >&2; die "$side: the volume fails its check"; }
    fi
    echo "$c $f"
}

declare -a c_ours f_ours c_peer f_peer
for ((r = 0; r < runs; r++)); do
    if ((r % 2 == 0)); then order="ours peer"; else order="peer ours"; fi
    for side in $order; do
        read -r c f < <(round "$side")
        if [[ $side == ours ]]; then c_ours+=("$c") f_ours+=("$f"); else c_peer+=("$c") f_peer+=("$f"); fi
    done
    echo "run $((r + 1)): write+close ours ${c_ours[r]}s ntfs-3g ${c_peer[r]}s; append+fsync ours ${f_ours[r]}s ntfs-3g ${f_peer[r]}s"
done

co=$(median "${c_ours[@]}") cp=$(median "${c_peer[@]}")
fo=$(median "${f_ours[@]}") fp=$(median "${f_peer[@]}")
echo
echo "NTFS durability, ${files} files of 4 KiB / ${files} appends, medians of $runs runs, load average: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-24s %10s %10s %8s\n' "" "stelvane" "ntfs-3g" "ratio"
printf '%-24s %9ss %9ss %8s\n' "create+write+close" "$co" "$cp" "$(ratio "$cp" "$co")"
printf '%-24s %9ss %9ss %8s\n' "append+fsync" "$fo" "$fp" "$(ratio "$fp" "$fo")"
echo "ratio = ntfs-3g time / stelvane time (above 1: stelvane is faster)"
