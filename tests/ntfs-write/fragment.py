#!/usr/bin/env python3
# fragment.py MOUNT CLUSTER COUNT: run on a fresh volume mounted by ntfs-3g, leaves
# COUNT free single clusters and nothing else free. COUNT files of two clusters
# each, one filler over the rest of the volume, then every small file is cut back
# to one cluster, so each hole lies between two used clusters.
import os
import sys

mount, cluster, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
os.mkdir(mount + "/frag")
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
