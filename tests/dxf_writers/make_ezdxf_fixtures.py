#!/usr/bin/python3
"""Writes drawing pairs of a small solid with a real DXF library, as a CAD
program would save them: header variables, tables, blocks and objects
around the model's 3DFACEs. The files go to tests/fixtures/ and are
committed, so the tests need no library.

Needs Debian's python3-ezdxf (run with /usr/bin/python3)."""
import os
import sys

import ezdxf

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "fixtures")

# A square pyramid, drawing unit (mm); the apex and one base corner move.
ORIGINAL = [(100, 200, 300), (1100, 200, 300), (1100, 1200, 300), (100, 1200, 300), (600, 700, 1300)]
MODIFIED = list(ORIGINAL)
MODIFIED[4] = (650, 700, 1450)
MODIFIED[1] = (1180, 200, 300)
FACES = [(0, 1, 4), (1, 2, 4), (2, 3, 4), (3, 0, 4), (0, 2, 1), (0, 3, 2)]
VERSIONS = ["R12", "R2000", "R2013"]


def write(path, corners, version, crlf):
    doc = ezdxf.new(version)
    msp = doc.modelspace()
    for a, b, c in FACES:
        msp.add_3dface([corners[a], corners[b], corners[c], corners[c]])
    doc.saveas(path)
    if crlf:
        with open(path, "rb") as f:
            data = f.read().replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")
    else:
        with open(path, "rb") as f:
            data = f.read().replace(b"\r\n", b"\n")
    with open(path, "wb") as f:
        f.write(data)


def main():
    os.makedirs(OUT, exist_ok=True)
    for version in VERSIONS:
        for crlf in (False, True):
            name = "ezdxf_%s_%s" % (version.lower(), "crlf" if crlf else "lf")
            write(os.path.join(OUT, name + "_org.dxf"), ORIGINAL, version, crlf)
            write(os.path.join(OUT, name + "_mod.dxf"), MODIFIED, version, crlf)
            print(name)


if __name__ == "__main__":
    sys.exit(main())
