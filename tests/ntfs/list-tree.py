#!/usr/bin/env python3
"""Lists a mounted tree: path, type, size, mtime and SHA-256, tab-separated, sorted."""
import hashlib, os, sys

root = sys.argv[1]
rows = []
for dirpath, dirnames, filenames in os.walk(root):
    for name in dirnames + filenames:
        full = os.path.join(dirpath, name)
        rel = "/" + os.path.relpath(full, root)
        st = os.lstat(full)
        if os.path.isdir(full):
            rows.append(f"{rel}\td\t0\t{int(st.st_mtime)}\t-")
        else:
            h = hashlib.sha256()
            with open(full, "rb") as f:
                for chunk in iter(lambda: f.read(1 << 20), b""):
                    h.update(chunk)
            rows.append(f"{rel}\tf\t{st.st_size}\t{int(st.st_mtime)}\t{h.hexdigest()}")
rows.sort(key=lambda r: r.encode("utf-8", "surrogateescape"))
sys.stdout.write("".join(r + "\n" for r in rows))
