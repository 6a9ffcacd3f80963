#!/usr/bin/env bash
# Create and stat time per file as one directory grows, through stelvane. Every step is a shell
# builtin (no process per file), so the figures are the file system's.
#   bench/dir-growth.sh fat32|fat16|exfat|ntfs [--files N] [--runs R]
# On a fresh image made by mkfs.fat / mkfs.exfat / mkntfs, files named "file number I.txt" (a long
# name, so FAT makes an alias "FILENU~N.TXT" for each) are created in one directory up to N
# (default 20,000). At 1,000, 5,000, 10,000, 20,000 and 40,000 entries (those not beyond N) the
# next 1,000 creates are timed, then 1,000 stats of existing files spread over the directory
# (after the kernel's cached entries have expired, so every stat reaches the engine) and 1,000
# stats of names that do not exist. With --runs R each figure is the median of R fresh images. A
# cost that stays flat from row to row does not grow with the directory. Side by side with a peer is not
# possible here (no kernel vfat or exFAT driver; ntfs-3g for NTFS only): compare the rows of one
# engine, and the engines with each other.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

usage="$0 fat32|fat16|exfat|ntfs [--files N] [--runs R]"
fs=${1:-}
[[ $fs == fat32 || $fs == fat16 || $fs == exfat || $fs == ntfs ]] || die "usage: $usage"
shift
files=20000 runs=1 size=0
bench_options 0 "$usage" "$@"
bench_start "dirgrowth-$fs"

img=$work/vol.img
mnt=$work/mnt
batch=1000

fresh_image() {
    rm -f "$img"
    truncate -s 512M "$img"
    case $fs in
    fat32) mkfs.fat -F 32 -n BENCH "$img" >/dev/null ;;
    fat16) truncate -s 1G "$img"; mkfs.fat -F 16 -s 64 -n BENCH "$img" >/dev/null ;;
    exfat) mkfs.exfat -L BENCH "$img" >/dev/null ;;
    ntfs) mkntfs -q -F -f "$img" >/dev/null 2>&1 ;;
    esac || die "formatting $fs failed"
}

# ms_per_file T0 T1: milliseconds per file of one batch.
ms_per_file() { awk -v a="$1" -v b="$2" -v n="$batch" 'BEGIN { printf "%.3f", (b - a) * 1000 / n }'; }

create_range() {
    local i
    for ((i = $1; i < $2; i++)); do
        : > "$mnt/d/file number $i.txt" || die "creating file $i failed at $i entries"
    done
}

declare -A fig
sizes=()
for ((r = 0; r < runs; r++)); do
    fresh_image
    mount_stelvane "$img" "$mnt"
    mkdir "$mnt/d"
    have=0
    sizes=()
    for at in 1000 5000 10000 20000 40000; do
        ((at + batch <= files)) || break
        create_range "$have" "$at"
        have=$at
        t0=$(now)
        create_range "$have" $((have + batch))
        t1=$(now)
        have=$((have + batch))
        c=$(ms_per_file "$t0" "$t1")
        # FUSE keeps a looked-up name for a second: after that, a stat asks the engine again.
        sleep 1.5
        t0=$(now)
        for ((i = 0; i < batch; i++)); do
            j=$(((i * 7919) % have))
            [[ -e "$mnt/d/file number $j.txt" ]] || die "file $j is missing"
        done
        t1=$(now)
        s=$(ms_per_file "$t0" "$t1")
        t0=$(now)
        for ((i = 0; i < batch; i++)); do
            [[ -e "$mnt/d/absent $i.txt" ]] && die "absent $i exists"
        done
        t1=$(now)
        a=$(ms_per_file "$t0" "$t1")
        fig[$at,c]+=" $c" fig[$at,s]+=" $s" fig[$at,a]+=" $a"
        sizes+=("$at")
        echo "run $((r + 1)) at $at entries: create $c, stat $s, stat-absent $a ms per file" >&2
    done
    unmount_wait "$mnt" "$img"
    case $fs in
    fat32 | fat16) out=$(fsck.fat -n "$img" 2>&1) || die "fsck.fat -n: $out" ;;
    exfat) out=$(fsck.exfat -n "$img" 2>&1) || die "fsck.exfat -n: $out" ;;
    ntfs) ;;
    esac
done

echo "$fs: ms per file, $batch files per figure, medians of $runs runs; load average $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%10s %12s %12s %12s\n' entries create stat "stat-absent"
for at in "${sizes[@]}"; do
    printf '%10s %12s %12s %12s\n' "$at" "$(median ${fig[$at,c]})" "$(median ${fig[$at,s]})" "$(median ${fig[$at,a]})"
done
