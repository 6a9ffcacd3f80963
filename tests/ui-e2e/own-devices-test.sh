#!/usr/bin/env bash
# own-devices-test.sh TARNWELL CORBELD STELVANE: the real application and helper, told by
# TARNWELL_ONLY_DEVICES to look after one NTFS image of this test, mount that one read-write (the
# automatic mount) and leave the test's second NTFS loop device alone: never mounted, never held.
# Root only (skipped, 77, otherwise).
set -uo pipefail
app=$1 corbeld=$2 stelvane=$3
[ "$(id -u)" = 0 ] || { echo "SKIPPED: needs root"; exit 77; }
for p in losetup mkntfs findmnt; do command -v "$p" >/dev/null || { echo "SKIPPED: needs $p"; exit 77; }; done

dir=$(realpath "$(mktemp -d /tmp/tw-own-devices-XXXXXX)")
# The helper runs the mount service only from a folder that root alone may change (not under /tmp).
programs=$(mktemp -d /run/tw-own-devices-XXXXXX)
pids=() loops=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
    for point in "$dir"/media/0/vexorin_ntfs_*_; do
        [ -d "$point" ] && { fusermount -u "$point" 2>/dev/null || umount -l "$point" 2>/dev/null; }
    done
    for loop in "${loops[@]}"; do losetup -d "$loop" 2>/dev/null; done
    rm -rf "$dir" "$programs"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*"
    for log in "$dir"/*.log; do echo "--- $log"; tail -n 30 "$log"; done
    exit 1
}

# The application beside its plug-in, past its first run; automatic mounting is on.
mkdir -p "$dir/app" "$dir/run" "$dir/media" "$dir/config/Tarnwell"
chmod 0755 "$dir" "$dir/run"
chmod 0755 "$programs"
cp "$corbeld" "$stelvane" "$programs/"
cp "$app" "$dir/app/Tarnwell"
ln -s "$programs/stelvane" "$dir/app/stelvane"
ln -s "$programs/corbeld" "$dir/app/corbeld"
echo '{"FIRST_USE_FLAG": true}' >"$dir/config/Tarnwell/defaults.json"

for name in ours other; do
    truncate -s 32M "$dir/$name.img"
    mkntfs -q -Q -F -L "$name" "$dir/$name.img" >/dev/null 2>&1 || fail "mkntfs"
    loop=$(losetup -f --show "$dir/$name.img") || fail "losetup"
    loops+=("$loop")
done
ours=${loops[0]#/dev/} other=${loops[1]#/dev/}

export TARNWELL_RUNTIME_DIR=$dir/run TARNWELL_MOUNT_BASE=$dir/media XDG_CONFIG_HOME=$dir/config
export TARNWELL_OPENER=/bin/true QT_QPA_PLATFORM=offscreen TARNWELL_ONLY_DEVICES=$dir/ours.img
"$programs/corbeld" --console-user 0 >"$dir/corbeld.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -S "$dir/run/0/tarnwell_cn_c2s" ] && break; sleep 0.1; done
"$dir/app/Tarnwell" >"$dir/app.log" 2>&1 &
pids+=($!)

# Ours is mounted read-write two seconds after the application saw it.
mounted=
for _ in $(seq 600); do
    findmnt -rn -M "$dir/media/0/vexorin_ntfs_${ours}_" >/dev/null && { mounted=1; break; }
    sleep 0.1
done
[ -n "$mounted" ] || fail "the test's own drive $ours was not mounted"
# The other drive would have been mounted at the same time; a few seconds more to be sure.
sleep 4
findmnt -rn -S "/dev/$other" >/dev/null && fail "$other was mounted: $(findmnt -rn -S "/dev/$other")"
[ -e "$dir/media/0/vexorin_ntfs_${other}_" ] && fail "a mount point for $other was made"
# Nobody holds it open (the links are read, never followed).
for fd in /proc/[0-9]*/fd/*; do
    [ "$(readlink "$fd" 2>/dev/null)" = "/dev/$other" ] && fail "$other is held by ${fd%/fd/*}"
done
echo "ok"
