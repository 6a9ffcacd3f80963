#!/usr/bin/env bash
# drive-watch on a loop device of its own (as root): the drive shows with its label and size, the
# system's read-only ntfs-3g mount is refused and ended and a mount request follows, the drive goes
# when detached; as a plain user the tool lists the drives and ends cleanly.
set -uo pipefail
tool=$1
[ "$(id -u)" = 0 ] || { echo "needs root"; exit 77; }
for p in losetup mkntfs ntfs-3g setpriv; do command -v "$p" >/dev/null || { echo "needs $p"; exit 77; }; done

dir=$(mktemp -d /tmp/tw-drive-watch-XXXXXX)
# The tool as the plain user runs it: a copy that user can reach (the build tree may sit in a
# 0700 folder).
bin=$(mktemp -d /tmp/tw-drive-watch-bin-XXXXXX)
chmod 0755 "$bin"
cp "$tool" "$bin/drive-watch" && chmod 0755 "$bin/drive-watch"
loop=
cleanup() {
    mountpoint -q "$dir/mnt" && umount "$dir/mnt"
    [ -n "$loop" ] && { partx -d "$loop" 2>/dev/null; losetup -d "$loop" 2>/dev/null; }
    [ -n "${pid:-}" ] && kill "$pid" 2>/dev/null
    rm -rf "$dir" "$bin"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; echo "--- output"; cat "$dir/out"; exit 1; }
waitfor() {  # pattern: waits up to 60 s (a loaded machine, a sanitizer build) for a line matching it
    for _ in $(seq 600); do grep -qE "$1" "$dir/out" && return 0; sleep 0.1; done
    return 1
}

truncate -s 32M "$dir/ntfs.img"
mkntfs -q -Q -F -L "Données d'été" "$dir/ntfs.img" >/dev/null 2>&1 || fail "mkntfs"
mkdir "$dir/mnt" "$dir/run"
chmod 0755 "$dir/run"
# No helper answers in this runtime folder: the mount request shows, answered -1. The tool is
# stopped by this script; its own limit only guards against one left behind, and must outlast the
# steps below on a loaded machine.
TARNWELL_RUNTIME_DIR=$dir/run "$tool" --only "$dir/ntfs.img" --for 900 >"$dir/out" 2>&1 &
pid=$!
waitfor "Other drives" || fail "no start"
loop=$(losetup -f --show "$dir/ntfs.img") || fail "losetup"
name=${loop#/dev/}
# Partitions added by hand to this loop device before outlive its detaching; it is ours now.
partx -d "$loop" 2>/dev/null
waitfor "appeared $name kind=ntfs label=\"Données d'été\" size=33554432" || fail "no appearance"
waitfor "^\[.*\]   $name  \"Données d'été\"  33.55 MB  Windows NTFS  not mounted" || fail "not in the NTFS table"

ntfs-3g -o ro "$loop" "$dir/mnt" || fail "ntfs-3g"
waitfor "mount of $name at \"$dir/mnt\" \(fuseblk\): refused, Forbidden" || fail "mount not refused"
waitfor "unmounted $name from \"$dir/mnt\"" || fail "refused mount not ended"
mountpoint -q "$dir/mnt" && fail "still mounted"
waitfor "call mountAsNTFS: $name -> -1" || fail "no mount request"
refused=$(grep -n "refused, Forbidden" "$dir/out" | head -1 | cut -d: -f1)
requested=$(grep -n "call mountAsNTFS: $name" "$dir/out" | head -1 | cut -d: -f1)
[ "$requested" -gt "$refused" ] || fail "mount request before the refusal"

partx -d "$loop" 2>/dev/null; losetup -d "$loop"; loop=
waitfor "disappeared $name" || fail "no disappearance"
kill "$pid"; wait "$pid"; pid=
grep -q "stopped" "$dir/out" || fail "did not stop cleanly"

# A plain user: no device can be opened, no runtime folder; it lists and ends.
setpriv --reuid 65534 --regid 65534 --clear-groups env TARNWELL_RUNTIME_DIR="$dir/run" "$bin/drive-watch" --for 1 >"$dir/out" 2>&1 \
    || fail "plain user run failed"
grep -q "Other drives" "$dir/out" || fail "plain user: no tables"
echo "ok"
