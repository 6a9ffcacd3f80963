#!/usr/bin/env bash
# Write, read and create-many speed through stelvane on FAT32 or exFAT images.
#   bench/fat-rw.sh fat32|exfat [--size MiB] [--full] [--files N] [--runs R]
# Each run (default 3) on a fresh image made by mkfs.fat / mkfs.exfat: writes one file of
# --size MiB (default 128; --full is 512), reads it back with caches dropped and a fresh mount,
# and creates N empty files (default 2,000) in one directory. Write and create times include the
# unmount, so the data is on the image. This machine has no kernel vfat or exFAT driver: the
# FAT32 peer is mtools (mcopy into and out of the image); exFAT has no peer, so only our figures.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

usage="$0 fat32|exfat [--size MiB] [--full] [--files N] [--runs R]"
fs=${1:-}
[[ $fs == fat32 || $fs == exfat ]] || die "usage: $usage"
shift
size=128 files=2000 runs=3
bench_options 512 "$usage" "$@"
bench_start "$fs"
export MTOOLS_SKIP_CHECK=1

img=$work/vol.img
mnt=$work/mnt
src=$work/big.src
mkdir -p "$mnt" "$work/empty"
mounts+=("$mnt")
head -c "${size}M" /dev/urandom > "$src"
want=$(sha256sum < "$src" | cut -d' ' -f1)
for ((i = 0; i < files; i++)); do : > "$work/empty/f$i.txt"; done

fresh_image() {
    rm -f "$img"
    truncate -s $((size + 128))M "$img"
    if [[ $fs == fat32 ]]; then
        mkfs.fat -F 32 -n BENCH "$img" >/dev/null || die "mkfs.fat failed"
    else
        mkfs.exfat -L BENCH "$img" >/dev/null || die "mkfs.exfat failed"
    fi
}

check_image() {
    local what=$1 out
    if [[ $fs == fat32 ]]; then
        out=$(fsck.fat -n "$img" 2>&1) || die "fsck.fat -n after $what: $out"
    else
        out=$(fsck.exfat -n "$img" 2>&1) || die "fsck.exfat -n after $what: $out"
    fi
}

# Reads big.bin through stelvane and prints its sha256.
sha_ours() {
    drop_caches
    mount_stelvane "$img" "$mnt" ro
    sha256sum < "$mnt/big.bin" | cut -d' ' -f1 || true
    unmount_wait "$mnt" "$img"
}

# Each timing function prints seconds.
write_ours() {
    local t0 t1
    fresh_image
    drop_caches
    mount_stelvane "$img" "$mnt"
    t0=$(now)
    dd if="$src" of="$mnt/big.bin" bs=1M status=none || die "ours: writing big.bin failed"
    unmount_wait "$mnt" "$img"
    t1=$(now)
    elapsed "$t0" "$t1"
}

write_peer() {
    local t0 t1
    fresh_image
    drop_caches
    t0=$(now)
    mcopy -i "$img" "$src" ::/big.bin || die "mcopy into the image failed"
    sync -f "$img"
    t1=$(now)
    elapsed "$t0" "$t1"
}

read_ours() {
    local t0 t1
    drop_caches
    mount_stelvane "$img" "$mnt" ro
    t0=$(now)
    dd if="$mnt/big.bin" of=/dev/null bs=1M status=none || die "ours: reading big.bin failed"
    t1=$(now)
    unmount_wait "$mnt" "$img"
    elapsed "$t0" "$t1"
}

read_peer() {
    local t0 t1
    drop_caches
    t0=$(now)
    mcopy -i "$img" ::/big.bin - > /dev/null || die "mcopy out of the image failed"
    t1=$(now)
    elapsed "$t0" "$t1"
}

create_ours() {
    local t0 t1 i
    fresh_image
    drop_caches
    mount_stelvane "$img" "$mnt"
    t0=$(now)
    mkdir "$mnt/many" || die "ours: mkdir failed"
    for ((i = 0; i < files; i++)); do
        : > "$mnt/many/f$i.txt" || die "ours: creating file $i failed"
    done
    unmount_wait "$mnt" "$img"
    t1=$(now)
    elapsed "$t0" "$t1"
}

create_peer() {
    local t0 t1
    fresh_image
    drop_caches
    t0=$(now)
    mmd -i "$img" ::/many || die "mmd failed"
    mcopy -i "$img" "$work"/empty/* ::/many/ || die "mcopy of the empty files failed"
    sync -f "$img"
    t1=$(now)
    elapsed "$t0" "$t1"
}

count_entries() {
    if [[ $fs == fat32 ]]; then
        mdir -i "$img" -b ::/many | wc -l
    else
        "$top/tests/tools/exfat-inspect" ls "$img" 2>/dev/null | grep -c '^/many/[^[:space:]]' || true
    fi
}

declare -a w_o w_p r_o r_p c_o c_p
for ((r = 0; r < runs; r++)); do
    # Write: ours, checked by fsck and by the other reader; then the peer's image is read by both.
    wo=$(write_ours)
    check_image "our write"
    if [[ $fs == fat32 ]]; then
        got=$(mcopy -i "$img" ::/big.bin - | sha256sum | cut -d' ' -f1)
        [[ $got == "$want" ]] || die "ours: big.bin as mcopy reads it has sha256 $got, expected $want"
    else
        got=$("$top/tests/tools/exfat-inspect" cat "$img" /big.bin | sha256sum | cut -d' ' -f1)
        [[ $got == "$want" ]] || die "ours: big.bin as exfat-inspect reads it has sha256 $got, expected $want"
    fi
    if [[ $fs == fat32 ]]; then
        wp=$(write_peer)
        got=$(sha_ours)
        [[ $got == "$want" ]] || die "ours: reading mcopy's big.bin gives sha256 $got, expected $want"
    fi
    # Read the same image from both sides, alternating which goes first.
    if [[ $fs == fat32 ]] && ((r % 2)); then
        rp=$(read_peer); ro=$(read_ours)
    else
        ro=$(read_ours)
        [[ $fs == fat32 ]] && rp=$(read_peer)
    fi
    co=$(create_ours)
    check_image "our creates"
    n=$(count_entries)
    [[ $n == "$files" ]] || die "ours: the image holds $n entries in /many, expected $files"
    w_o+=("$wo") r_o+=("$ro") c_o+=("$co")
    if [[ $fs == fat32 ]]; then
        cp=$(create_peer)
        w_p+=("$wp") r_p+=("$rp") c_p+=("$cp")
        echo "run $((r + 1)): write ours ${wo}s mtools ${wp}s; read ours ${ro}s mtools ${rp}s; create ours ${co}s mtools ${cp}s"
    else
        echo "run $((r + 1)): write ${wo}s; read ${ro}s; create ${co}s"
    fi
done

wo=$(median "${w_o[@]}") ro=$(median "${r_o[@]}") co=$(median "${c_o[@]}")
echo
echo "$fs, medians of $runs runs (fresh image for writes, caches dropped), load average: $(cut -d' ' -f1-3 /proc/loadavg)"
if [[ $fs == fat32 ]]; then
    wp=$(median "${w_p[@]}") rp=$(median "${r_p[@]}") cp=$(median "${c_p[@]}")
    printf '%-30s %10s %10s %8s\n' "" "stelvane" "mtools" "ratio"
    printf '%-30s %9ss %9ss %8s\n' "write ${size} MiB" "$wo" "$wp" "$(ratio "$wp" "$wo")"
    printf '%-30s %10s %10s\n' "  MB/s" "$(mbs "$size" "$wo")" "$(mbs "$size" "$wp")"
    printf '%-30s %9ss %9ss %8s\n' "read ${size} MiB" "$ro" "$rp" "$(ratio "$rp" "$ro")"
    printf '%-30s %10s %10s\n' "  MB/s" "$(mbs "$size" "$ro")" "$(mbs "$size" "$rp")"
    printf '%-30s %9ss %9ss %8s\n' "create ${files} files" "$co" "$cp" "$(ratio "$cp" "$co")"
    echo "ratio = mtools time / stelvane time (above 1: stelvane is faster)"
    echo "the peer is mtools, not a kernel driver: this machine has no vfat module"
else
    printf '%-30s %10s\n' "" "stelvane"
    printf '%-30s %9ss  (%s MB/s)\n' "write ${size} MiB" "$wo" "$(mbs "$size" "$wo")"
    printf '%-30s %9ss  (%s MB/s)\n' "read ${size} MiB" "$ro" "$(mbs "$size" "$ro")"
    printf '%-30s %9ss\n' "create ${files} files" "$co"
    echo "no peer: this machine has no kernel exFAT driver, and no other exFAT implementation may run here"
fi
