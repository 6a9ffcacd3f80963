#!/usr/bin/env bash
# The FUSE requests the kernel sends per small-file create and per delete, stelvane beside ntfs-3g.
#   bench/fuse-requests.sh [--files N]
# Each side gets a fresh mkntfs image; one process creates N files of 4 KiB in one directory (each
# opened with O_CREAT|O_EXCL, written once and closed), then deletes them. strace on the serving
# process reads the header of every request it takes from /dev/fuse; the counts are per file, by
# operation. Requests cost a round trip each whatever the file system does with them, so these
# counts are the floor under the time of a create and a delete.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

files=500 size= append= runs=
bench_options 0 "$0 [--files N]" "$@"
command -v strace >/dev/null || die "strace is needed"
bench_start fuse-requests
mnt=$work/mnt

# The descriptor of /dev/fuse in process PID.
fuse_fd() {
    local fd
    for fd in /proc/"$1"/fd/*; do
        [[ $(readlink "$fd") == /dev/fuse ]] && { basename "$fd"; return 0; }
    done
    return 1
}

# Counts the requests of one phase: "OPCODE COUNT" lines from strace's dumps of the reads.
opcodes() {
    python3 - "$1" <<'PY'
import collections, re, sys
names = {1: "LOOKUP", 2: "FORGET", 3: "GETATTR", 4: "SETATTR", 10: "UNLINK", 14: "OPEN", 15: "READ",
         16: "WRITE", 18: "RELEASE", 20: "FSYNC", 21: "SETXATTR", 22: "GETXATTR", 23: "LISTXATTR",
         25: "FLUSH", 27: "OPENDIR", 28: "READDIR", 29: "RELEASEDIR", 34: "ACCESS", 35: "CREATE",
         42: "BATCH_FORGET", 43: "FALLOCATE", 44: "READDIRPLUS"}
counts = collections.Counter()
first = False
for line in open(sys.argv[1], errors="replace"):
    if re.search(r"\bread\(\d+,", line):
        first = True
        continue
    m = re.match(r"\s*(?:\[pid\s+\d+\]\s*)?\|\s*00000\s+((?:[0-9a-f]{2}\s+){8})", line)
    if m and first:
        b = bytes(int(x, 16) for x in m.group(1).split())
        op = int.from_bytes(b[4:8], "little")
        counts[names.get(op, "OP%d" % op)] += 1
        first = False
for op, n in sorted(counts.items(), key=lambda kv: -kv[1]):
    print(op, n)
PY
}

# One side: prints the per-file table of requests for create and for delete.
side() {
    local side=$1 img=$work/$1.img pid fd trace
    rm -f "$img"
    truncate -s 512M "$img"
    mkntfs -F -Q -q "$img" >/dev/null 2>&1 || die "mkntfs failed"
    mount_side "$side" "$img" "$mnt"
    mkdir "$mnt/d"
    pid=$(image_users "$img" | head -1)
    [[ -n $pid ]] && fd=$(fuse_fd "$pid") || die "$side: no serving process with /dev/fuse"
    for phase in create delete; do
        trace=$work/$side-$phase.trace
        strace -f -qq -p "$pid" -e trace=read -e read="$fd" -o "$trace" &
        local tracer=$!
        sleep 1
        python3 - "$mnt/d" "$files" "$phase" <<'PY'
import os, sys
d, n, phase = sys.argv[1], int(sys.argv[2]), sys.argv[3]
block = bytes(range(256)) * 16
for i in range(n):
    p = os.path.join(d, "file-%d.txt" % i)
    if phase == "create":
        fd = os.open(p, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
        os.write(fd, block)
        os.close(fd)
    else:
        os.unlink(p)
PY
        sleep 1
        kill -INT "$tracer" 2>/dev/null || true
        wait "$tracer" 2>/dev/null || true
        opcodes "$trace" > "$work/$side-$phase.counts"
    done
    unmount_wait "$mnt" "$img"
    rm -f "$img"
}

for s in ours peer; do side "$s"; done

per() {  # COUNTS-FILE: "OP x.xx" per file, and the total
    awk -v n="$files" '{ t += $2; printf "  %-12s %6.2f\n", $1, $2 / n } END { printf "  %-12s %6.2f\n", "total", t / n }' "$1"
}
echo "FUSE requests per file ($files files of 4 KiB created in one directory, then deleted)"
for phase in create delete; do
    for s in ours peer; do
        [[ $s == ours ]] && who=stelvane || who=ntfs-3g
        echo "$phase, $who:"
        per "$work/$s-$phase.counts"
    done
done
