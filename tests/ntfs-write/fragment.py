#!/usr/bin/env python3
# fragment.py MOUNT CLUSTER COUNT [SPARE]: run on a fresh volume mounted by ntfs-3g,
# leaves COUNT free single clusters and nothing else free, and SPARE free records
# in $MFT (empty files made and deleted first). COUNT files of two clusters
# each, one filler over the rest of the volume, then every small file is cut back
# to one cluster, so each hole lies between two used clusters.
import os
import sys

mount, cluster, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
spare = int(sys.argv[4]) if len(sys.argv) > 4 else 0
os.mkdir(mount + "/frag")
for i in range(spare):
    open("%s/frag/e%05d" % (mount, i), "wb").close()
for i in range(spare):
    os.unlink("%s/frag/e%05d" % (mount, i))
two = b"s" * (2 * cluster)
for i in range(count):
    with open("%s/frag/s%05d" % (mount, i), "wb") as f:
        f.write(two)
chunk = b"f" * (1 << 20)
fd = os.open(mount + "/frag/filler", os.O_WRONLY | os.O_CREAT, 0o644)
for size in (1 << 20, cluster):
    try:
        while True:
            os.write(fd, chunk[:size])
    except OSError:
        pass
os.close(fd)
for i in range(count):
    os.truncate("%s/frag/s%05d" % (mount, i), cluster)
