#!/usr/bin/python3
"""Writes a gzip-compressed tar archive from a JSON list of entries, for the extraction tests.

    mktar.py OUT.tar.gz '[{"name": "app/", "type": "dir"}, {"name": "app/x", "data": "hi", "mode": 493}]'

Entry keys: name, type (file, dir, symlink, hardlink, fifo), data, mode, link, uid, gid.
Python's tarfile writes names as given, so hostile names ("../x", "/etc/x") come out as they
are written here.
"""
import io
import json
import sys
import tarfile

TYPES = {
    "file": tarfile.REGTYPE,
    "dir": tarfile.DIRTYPE,
    "symlink": tarfile.SYMTYPE,
    "hardlink": tarfile.LNKTYPE,
    "fifo": tarfile.FIFOTYPE,
}


def main():
    out, spec = sys.argv[1], json.loads(sys.argv[2])
    with tarfile.open(out, "w:gz", format=tarfile.PAX_FORMAT) as tar:
        for e in spec:
            info = tarfile.TarInfo(e["name"])
            info.type = TYPES[e.get("type", "file")]
            info.mode = e.get("mode", 0o755 if info.type == tarfile.DIRTYPE else 0o644)
            info.uid = e.get("uid", 1000)
            info.gid = e.get("gid", 1000)
            info.linkname = e.get("link", "")
            data = e.get("data", "").encode()
            if info.type == tarfile.REGTYPE:
                info.size = len(data)
                tar.addfile(info, io.BytesIO(data))
            else:
                tar.addfile(info)


if __name__ == "__main__":
    main()
