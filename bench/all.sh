#!/usr/bin/env bash
# Every benchmark at a size that takes a few minutes, and one table of ratios with the aims.
#   bench/all.sh [--runs R] [--quick] [--aims]
# First the aims, measured here in one run, R times (default 3, alternating which side goes
# first), medians:
#   NTFS, stelvane against ntfs-3g, each on a fresh mkntfs image of its own: create 5,000 files
#   of 4 KiB (each written and closed), walk and stat 10,000 entries on a fresh mount with the
#   caches dropped, delete the 5,000 files, append 64 MiB 4 KiB at a time to one file; then a
#   sequential write of 256 MiB on a fresh image each (until the unmount has ended, so the data
#   is on the image), and a sequential read of the file stelvane wrote, by each side on a fresh
#   read-only mount with the caches dropped (the same image).
#   FAT32 and exFAT against our own NTFS engine, all through stelvane on fresh images: the same
#   write and read, then create 2,000 files of 4 KiB and delete them.
# Then every other benchmark at a small size (not with --aims); their ratio lines join the table.
# ratio = peer time / our time (above 1: ours is faster); the aim is the least ratio asked for.
# --quick: smaller sizes, one run (a smoke test of the script, not figures).
set -euo pipefail
source "$(dirname "$0")/lib.sh"

runs=3 quick= aims_only=
while (($#)); do
    case $1 in
    --runs) runs=$2; shift ;;
    --quick) quick=1; runs=1 ;;
    --aims) aims_only=1 ;;
    *) die "usage: $0 [--runs R] [--quick] [--aims]" ;;
    esac
    shift
done
create_n=5000 walk_n=10000 append_mib=64 big_mib=256 small_n=2000
if [[ -n $quick ]]; then create_n=500 walk_n=1000 append_mib=8 big_mib=32 small_n=200; fi

bench_start all
mnt=$work/mnt
check=$top/tests/tools/check-volume
table=$work/table

# The volume must be sound before its figures mean anything (when the oracle is at hand).
judge() {  # KIND IMAGE
    [[ -x $check ]] || return 0
    "$check" "$1" "$2" > "$work/check" 2>&1 || { cat "$work/check" >&2; die "$2: the volume fails its check"; }
}

# mount_any ours|peer IMAGE: stelvane, or ntfs-3g as the NTFS peer.
mount_any() { mount_side "$1" "$2" "$mnt" -o big_writes; }

# NTFS round on a fresh image: prints "create walk delete append" seconds.
ntfs_round() {
    local side=$1 img=$work/ntfs-$1.img c w d a
    rm -f "$img"
    truncate -s 1G "$img"
    mkntfs -F -Q -q "$img" >/dev/null 2>&1 || die "mkntfs failed"
    mount_any "$side" "$img"
    mkdir "$mnt/small" "$mnt/more"
    # One process does every call, so that the figures are the file system's, not fork's.
    c=$(python3 - "$mnt" "$create_n" "$walk_n" <<'PY'
import os, sys, time
m, n, total = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
block = bytes(range(256)) * 16
t0 = time.monotonic()
for i in range(n):
    fd = os.open("%s/small/file-%d.txt" % (m, i), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
    os.write(fd, block)
    os.close(fd)
t1 = time.monotonic()
for i in range(total - n - 2):
    os.close(os.open("%s/more/entry-%d" % (m, i), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644))
print("%.3f" % (t1 - t0))
PY
) || die "$side: create failed"
    unmount_wait "$mnt" "$img"
    drop_caches
    mount_any "$side" "$img"
    read -r w d a < <(python3 - "$mnt" "$create_n" "$append_mib" <<'PY'
import os, sys, time
m, n, mib = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
t0 = time.monotonic()
seen = 0
for root, dirs, files in os.walk(m):
    for name in dirs + files:
        os.lstat(os.path.join(root, name))
        seen += 1
t1 = time.monotonic()
for i in range(n):
    os.unlink("%s/small/file-%d.txt" % (m, i))
t2 = time.monotonic()
block = b"a" * 4096
fd = os.open("%s/append.bin" % m, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
for i in range(mib * 256):
    os.write(fd, block)
os.close(fd)
t3 = time.monotonic()
if seen < n:
    sys.exit("walked %d entries" % seen)
print("%.3f %.3f %.3f" % (t1 - t0, t2 - t1, t3 - t2))
PY
) || die "$side: walk, delete or append failed"
    [[ -n $a ]] || die "$side: walk, delete or append failed"
    unmount_wait "$mnt" "$img"
    judge ntfs "$img"
    rm -f "$img"
    echo "$c $w $d $a"
}

# A round on a fresh FAT32, exFAT or NTFS image, through stelvane (or ntfs-3g for the kind
# "ntfs-3g", which only writes): prints "write read create delete", and for NTFS the time ntfs-3g
# took to read the same file as a fifth figure. FIRST (ours|peer) tells which side reads first.
engine_round() {
    local kind=$1 first=${2:-ours} img=$work/$1.img t0 t1 wr rd pr=- cr=- dl=- side
    rm -f "$img"
    truncate -s $((big_mib * 2 + 256))M "$img"
    case $kind in
    fat32) mkfs.fat -F 32 -n BENCH "$img" >/dev/null ;;
    exfat) mkfs.exfat -L BENCH "$img" >/dev/null ;;
    ntfs | ntfs-3g) mkntfs -F -Q -q "$img" >/dev/null 2>&1 ;;
    esac || die "making the $kind image failed"
    drop_caches
    if [[ $kind == ntfs-3g ]]; then mount_side peer "$img" "$mnt" -o big_writes; else mount_stelvane "$img" "$mnt"; fi
    t0=$(now)
    dd if="$work/src" of="$mnt/big.bin" bs=1M status=none || die "$kind: write failed"
    unmount_wait "$mnt" "$img"
    sync "$img"
    t1=$(now)
    wr=$(elapsed "$t0" "$t1")
    if [[ $kind == ntfs-3g ]]; then
        judge ntfs "$img"
        rm -f "$img"
        echo "$wr - - - -"
        return
    fi
    # The read: stelvane, and on NTFS ntfs-3g too, each on a fresh mount with the caches dropped.
    local sides=ours
    [[ $kind == ntfs ]] && { [[ $first == ours ]] && sides="ours peer" || sides="peer ours"; }
    for side in $sides; do
        drop_caches
        if [[ $side == ours ]]; then mount_stelvane "$img" "$mnt" ro; else mount_ntfs3g_ro "$img" "$mnt"; fi
        t0=$(now)
        got=$(sha256sum < "$mnt/big.bin" | cut -d' ' -f1)
        t1=$(now)
        [[ $got == "$want" ]] || die "$kind: big.bin reads back wrong through $side"
        unmount_wait "$mnt" "$img"
        if [[ $side == ours ]]; then rd=$(elapsed "$t0" "$t1"); else pr=$(elapsed "$t0" "$t1"); fi
    done
    mount_stelvane "$img" "$mnt"
    mkdir "$mnt/small"
    read -r cr dl < <(python3 - "$mnt/small" "$small_n" <<'PY2'
import os, sys, time
d, n = sys.argv[1], int(sys.argv[2])
block = bytes(range(256)) * 16
t0 = time.monotonic()
for i in range(n):
    fd = os.open("%s/file-%d.txt" % (d, i), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
    os.write(fd, block)
    os.close(fd)
t1 = time.monotonic()
for i in range(n):
    os.unlink("%s/file-%d.txt" % (d, i))
print("%.3f %.3f" % (t1 - t0, time.monotonic() - t1))
PY2
) || die "$kind: create or delete failed"
    [[ -n $dl ]] || die "$kind: create or delete failed"
    unmount_wait "$mnt" "$img"
    case $kind in fat32) judge fat "$img" ;; *) judge "$kind" "$img" ;; esac
    rm -f "$img"
    echo "$wr $rd $cr $dl $pr"
}

row() {  # NAME OURS PEER AIM
    local r
    r=$(ratio "$3" "$2")
    printf '%-50s %9ss %9ss %7s %6s %s\n' "$1" "$2" "$3" "$r" "$4" \
        "$(awk -v r="$r" -v a="$4" 'BEGIN { if (a == "-") print ""; else if (r + 0 >= a + 0) print "met"; else print "NOT met" }')" >> "$table"
}

echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
: > "$table"
declare -a nc_o nw_o nd_o na_o nc_p nw_p nd_p na_p
for ((r = 0; r < runs; r++)); do
    if ((r % 2 == 0)); then order="ours peer"; else order="peer ours"; fi
    for side in $order; do
        read -r c w d a < <(ntfs_round "$side")
        if [[ $side == ours ]]; then nc_o+=("$c") nw_o+=("$w") nd_o+=("$d") na_o+=("$a")
        else nc_p+=("$c") nw_p+=("$w") nd_p+=("$d") na_p+=("$a"); fi
    done
    echo "NTFS run $((r + 1)): create ${nc_o[r]}/${nc_p[r]}s walk ${nw_o[r]}/${nw_p[r]}s delete ${nd_o[r]}/${nd_p[r]}s append ${na_o[r]}/${na_p[r]}s (stelvane/ntfs-3g)"
done

head -c "${big_mib}M" /dev/urandom > "$work/src"
want=$(sha256sum < "$work/src" | cut -d' ' -f1)
declare -A ew er ec ed
pr_all=""
for ((r = 0; r < runs; r++)); do
    if ((r % 2 == 0)); then kinds="ntfs ntfs-3g fat32 exfat" first=ours; else kinds="ntfs-3g ntfs fat32 exfat" first=peer; fi
    for kind in $kinds; do
        read -r wr rd cr dl pr < <(engine_round "$kind" "$first")
        [[ -n $pr ]] || die "$kind: round failed"
        ew[$kind]+="$wr " er[$kind]+="$rd " ec[$kind]+="$cr " ed[$kind]+="$dl "
        [[ $kind == ntfs ]] && pr_all+="$pr "
        case $kind in
        ntfs-3g) echo "ntfs-3g run $((r + 1)): write ${wr}s" ;;
        ntfs) echo "ntfs run $((r + 1)): write ${wr}s read ${rd}s (ntfs-3g ${pr}s) create ${cr}s delete ${dl}s" ;;
        *) echo "$kind run $((r + 1)): write ${wr}s read ${rd}s create ${cr}s delete ${dl}s" ;;
        esac
    done
done

{
    echo
    echo "AIMS (medians of $runs runs; load average at the end: $(cut -d' ' -f1-3 /proc/loadavg))"
    printf '%-50s %10s %10s %7s %6s\n' "" "ours" "peer" "ratio" "aim"
} > "$work/head"
# shellcheck disable=SC2086
row "NTFS create $create_n files of 4 KiB (peer ntfs-3g)" "$(median "${nc_o[@]}")" "$(median "${nc_p[@]}")" 1.2
row "NTFS delete them" "$(median "${nd_o[@]}")" "$(median "${nd_p[@]}")" 1
row "NTFS read $big_mib MiB, cold, same image" "$(median ${er[ntfs]})" "$(median $pr_all)" 1
row "NTFS write $big_mib MiB (peer ntfs-3g)" "$(median ${ew[ntfs]})" "$(median ${ew[ntfs-3g]})" 5
row "NTFS append $append_mib MiB 4 KiB at a time" "$(median "${na_o[@]}")" "$(median "${na_p[@]}")" 1
row "NTFS walk and stat $walk_n entries" "$(median "${nw_o[@]}")" "$(median "${nw_p[@]}")" 1
for kind in fat32 exfat; do
    row "$kind create $small_n files of 4 KiB (peer our NTFS)" "$(median ${ec[$kind]})" "$(median ${ec[ntfs]})" 0.8
    row "$kind delete them (peer our NTFS)" "$(median ${ed[$kind]})" "$(median ${ed[ntfs]})" 0.8
    row "$kind read $big_mib MiB (peer our NTFS)" "$(median ${er[$kind]})" "$(median ${er[ntfs]})" 0.8
    row "$kind write $big_mib MiB (peer our NTFS)" "$(median ${ew[$kind]})" "$(median ${ew[ntfs]})" -
done
cat "$work/head" "$table" > "$work/aims"

# The other benchmarks at a small size; each one's ratio lines (ours, peer, ratio) join the table.
others() {
    local name=$1
    shift
    echo "== $name $*" >&2
    bash "$top/bench/$name" "$@" > "$work/$name.out" 2>&1 || { cat "$work/$name.out" >&2; die "$name failed"; }
    awk -v n="${name%.sh}" '/ratio/ { next } NF >= 4 && $(NF) ~ /^[0-9.]+$/ && $(NF-1) ~ /s$/ && $(NF-2) ~ /s$/ {
        r = $(NF); p = $(NF-1); o = $(NF-2); $(NF) = ""; $(NF-1) = ""; $(NF-2) = ""
        sub(/[ \t]+$/, "")
        printf "%-44s %10s %10s %7s\n", substr(n ": " $0, 1, 44), o, p, r }' "$work/$name.out" >> "$work/others"
}
: > "$work/others"
if [[ -z $quick && -z $aims_only ]]; then
    others ntfs-read.sh --size 128 --files 2000 --runs "$runs"
    others ntfs-write.sh --size 256 --append 16 --runs "$runs"
    others ntfs-namespace.sh --files 2000 --runs "$runs"
    others ntfs-close.sh --files 1000 --runs "$runs"
    others ntfs-compressed.sh --size 64 --runs "$runs"
    others fat-rw.sh fat32 --size 64 --files 500 --runs "$runs"
    others exfat-read.sh --files 500 --runs "$runs"
fi

cat "$work/aims"
[[ -n $aims_only ]] && exit 0
echo
echo "OTHER BENCHMARKS (stelvane against ntfs-3g, mtools for FAT32; exFAT reading: read-write against read-only)"
printf '%-44s %10s %10s %7s\n' "" "ours" "peer" "ratio"
cat "$work/others"
echo "ratio = peer time / our time (above 1: ours is faster)"
