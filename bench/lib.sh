# Shared helpers of the file-system benchmark scripts (sourced, not run).
# Callers set `work` (their temp dir) before calling anything that mounts.

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
stelvane=${STELVANE:-$top/build/Zentrel-Cocoa/stelvane}
volname=$(printf Bench | base64)
mounts=()

die() { echo "error: $*" >&2; exit 1; }

need_root() { [[ $(id -u) == 0 ]] || die "run as root (mounts, drop_caches)"; }

# Builds stelvane only when it is missing.
ensure_stelvane() {
    [[ -x $stelvane ]] && return
    (cd "$top" && bash scripts/build.sh build -DTW_TESTS=OFF) || die "build failed"
    stelvane=$top/build/Zentrel-Cocoa/stelvane
    [[ -x $stelvane ]] || die "no stelvane at $stelvane"
}

drop_caches() { sync; echo 3 > /proc/sys/vm/drop_caches; }

now() { echo "$EPOCHREALTIME"; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }

# Median of the arguments.
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Processes that have IMAGE open (the FUSE daemons serving it).
image_users() { fuser "$1" 2>/dev/null | tr -s ' ' '\n' | grep -E '^[0-9]+$' || true; }

wait_mounted() {
    local mnt=$1 i
    for ((i = 0; i < 300; i++)); do
        mountpoint -q "$mnt" && return 0
        sleep 0.1
    done
    return 1
}

# mount_stelvane IMAGE MNT [ro]; the daemon forks away once the mount is up.
mount_stelvane() {
    local img=$1 mnt=$2 mode=${3:-}
    mkdir -p "$mnt"
    mounts+=("$mnt")
    "$stelvane" "$img" "$mnt" "$volname" $mode || die "stelvane $img $mnt $mode failed (status $?)"
    wait_mounted "$mnt" || die "stelvane mount of $img did not appear"
}

mount_ntfs3g_ro() {
    local img=$1 mnt=$2
    mkdir -p "$mnt"
    mounts+=("$mnt")
    ntfs-3g -o ro "$img" "$mnt" || die "ntfs-3g -o ro $img failed"
    wait_mounted "$mnt" || die "ntfs-3g mount of $img did not appear"
}

# Unmounts MNT and waits until nothing holds IMAGE any more, so the image is complete on disk.
unmount_wait() {
    local mnt=$1 img=$2 i
    fusermount -u "$mnt" || die "fusermount -u $mnt failed"
    # ntfs-3g writes what it holds back at unmount: on a busy machine that takes a while.
    for ((i = 0; i < 2400; i++)); do
        [[ -z $(image_users "$img") ]] && return 0
        sleep 0.05
    done
    die "the daemon serving $img did not exit after unmount"
}

cleanup_mounts() {
    local mnt
    for mnt in "${mounts[@]}"; do
        mountpoint -q "$mnt" 2>/dev/null && { fusermount -u "$mnt" 2>/dev/null || fusermount -uz "$mnt" 2>/dev/null; }
    done
    sleep 0.3
}

cleanup() {
    cleanup_mounts
    [[ -n ${work:-} && -d $work ]] && rm -rf "$work"
}

# ratio PEER_SECONDS OURS_SECONDS: how many times faster we are (>1 means faster).
ratio() { awk -v p="$1" -v o="$2" 'BEGIN { if (o > 0) printf "%.2f", p / o; else print "n/a" }'; }
mbs() { awk -v m="$1" -v s="$2" 'BEGIN { if (s > 0) printf "%.1f", m * 1.048576 / s; else print "n/a" }'; }

# bench_options FULL_MIB USAGE ARGS...: the options every benchmark takes, into `size`, `files`,
# `append` and `runs` (callers set the defaults first); --full sets the size to FULL_MIB.
bench_options() {
    local full=$1 usage=$2
    shift 2
    while (($#)); do
        case $1 in
        --size) size=$2; shift ;;
        --full) size=$full ;;
        --files) files=$2; shift ;;
        --append) append=$2; shift ;;
        --runs) runs=$2; shift ;;
        *) die "usage: $usage" ;;
        esac
        shift
    done
}

# bench_start NAME: checks for root and stelvane, makes the temp dir `work` and cleans it up at exit.
bench_start() {
    need_root
    ensure_stelvane
    work=$(mktemp -d "/tmp/tw-bench-$1.XXXXXX")
    trap cleanup EXIT
    trap 'exit 130' INT TERM
}

# mount_side ours|peer IMAGE MNT [NTFS-3G OPTION...]: mounts IMAGE read-write by stelvane or by ntfs-3g.
mount_side() {
    local side=$1 img=$2 mnt=$3
    shift 3
    if [[ $side == ours ]]; then
        mount_stelvane "$img" "$mnt"
    else
        mkdir -p "$mnt"
        mounts+=("$mnt")
        ntfs-3g "$@" "$img" "$mnt" || die "ntfs-3g $img failed"
        wait_mounted "$mnt" || die "ntfs-3g mount of $img did not appear"
    fi
}
