#!/usr/bin/env bash
# NTFS namespace speed through stelvane beside ntfs-3g on fresh images, in one run.
#   bench/ntfs-namespace.sh [--files N] [--runs R]
# Each side gets a fresh mkntfs image of its own and, R times (default 3, alternating which
# side goes first): creates N empty files in one directory (default 10,000), stats them all,
# deletes them all. Both images are then checked by the ntfs-3g tools. Prints medians and ratios.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

files=10000 runs=3
bench_options 0 "$0 [--files N] [--runs R]" "$@"

bench_start ntfs-ns
mnt=$work/mnt
check=$top/tests/tools/check-volume


# One round on a fresh image: prints "create stat delete" seconds.
round() {
    local side=$1 img=$work/$1.img c s d
    rm -f "$img"
    truncate -s 512M "$img"
    mkntfs -F -Q -q "$img" >/dev/null 2>&1 || die "mkntfs failed"
    mount_side "$side" "$img" "$mnt"
    mkdir "$mnt/d"
    # One process does every call, so that the figures are the file system's, not fork's.
    read -r c s d < <(python3 - "$mnt/d" "$files" <<'PY'
import os, sys, time
d, n = sys.argv[1], int(sys.argv[2])
names = [os.path.join(d, "file-%d.txt" % i) for i in range(n)]
t0 = time.monotonic()
for p in names:
    os.close(os.open(p, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644))
t1 = time.monotonic()
for p in names:
    os.stat(p)
t2 = time.monotonic()
for p in names:
    os.unlink(p)
t3 = time.monotonic()
print("%.3f %.3f %.3f" % (t1 - t0, t2 - t1, t3 - t2))
PY
) || die "$side: create, stat or delete failed"
    [[ -n $d ]] || die "$side: create, stat or delete failed"
    rmdir "$mnt/d" || die "$side: rmdir failed"
    unmount_wait "$mnt" "$img"
    if [[ -x $check ]]; then
        "$check" ntfs "$img" > "$work/check" 2>&1 || { cat "$work/check" >&2; die "$side: the volume fails its check"; }
    fi
    echo "$c $s $d"
}

declare -a c_ours s_ours d_ours c_peer s_peer d_peer
for ((r = 0; r < runs; r++)); do
    if ((r % 2 == 0)); then order="ours peer"; else order="peer ours"; fi
    for side in $order; do
        read -r c s d < <(round "$side")
        if [[ $side == ours ]]; then c_ours+=("$c") s_ours+=("$s") d_ours+=("$d"); else c_peer+=("$c") s_peer+=("$s") d_peer+=("$d"); fi
    done
    echo "run $((r + 1)): create ours ${c_ours[r]}s ntfs-3g ${c_peer[r]}s; stat ours ${s_ours[r]}s ntfs-3g ${s_peer[r]}s; delete ours ${d_ours[r]}s ntfs-3g ${d_peer[r]}s"
done

co=$(median "${c_ours[@]}") cp=$(median "${c_peer[@]}")
so=$(median "${s_ours[@]}") sp=$(median "${s_peer[@]}")
do_=$(median "${d_ours[@]}") dp=$(median "${d_peer[@]}")
echo
echo "NTFS namespace, ${files} files in one directory, medians of $runs runs, load average: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-24s %10s %10s %8s\n' "" "stelvane" "ntfs-3g" "ratio"
printf '%-24s %9ss %9ss %8s\n' "create" "$co" "$cp" "$(ratio "$cp" "$co")"
printf '%-24s %9ss %9ss %8s\n' "stat" "$so" "$sp" "$(ratio "$sp" "$so")"
printf '%-24s %9ss %9ss %8s\n' "delete" "$do_" "$dp" "$(ratio "$dp" "$do_")"
echo "ratio = ntfs-3g time / stelvane time (above 1: stelvane is faster)"
