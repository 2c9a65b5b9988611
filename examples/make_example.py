#!/usr/bin/env python3
"""Writes the house example: a small house as a 3DFACE mesh, before and after
its ridge was moved, with the model information file and the two images that
go with the original model.

    python3 make_example.py [OUTPUT_DIR]     (default: the directory of this script)

The output is the same on every run.

Units: the drawings are in millimetres; vxmend scales them by 0.001 (metres,
the unit of the model information file) and the images hold metres x 0.01 as
little-endian singles.
"""

import os
import struct
import sys

NAME = "house01"
BASE = NAME[:-2]
DXF_SCALE = 0.001
IMAGE_SCALE = 0.01
CRLF = b"\r\n"

# --- the model ---------------------------------------------------------------
# A 6 m x 8 m house, walls 3 m high, a gable roof with its ridge along Y at
# 4.5 m. The floor plan is centred on the origin, so no vertex lies there (an
# all-zero vertex would match every run of zero bytes in the CAT image). The
# long walls are split every 2 m and the gable walls in the middle, so the
# eaves and the ridge carry enough vertices to edit.
RING = [(-3000, -4000), (0, -4000), (3000, -4000),            # front gable wall
        (3000, -2000), (3000, 0), (3000, 2000),               # right wall
        (3000, 4000), (0, 4000), (-3000, 4000),               # rear gable wall
        (-3000, 2000), (-3000, 0), (-3000, -2000)]            # left wall
EAVE_Z = 3000
RIDGE_Z = 4500
RIDGE_Y = [-4000, -2000, 0, 2000, 4000]

# Model order, as the images store the vertices: floor ring, eave ring, ridge.
VERTS = {}
for i, (x, y) in enumerate(RING):
    VERTS["F%d" % i] = (x, y, 0)
for i, (x, y) in enumerate(RING):
    VERTS["E%d" % i] = (x, y, EAVE_Z)
for i, y in enumerate(RIDGE_Y):
    VERTS["R%d" % i] = (0, y, RIDGE_Z)
MODEL_ORDER = list(VERTS)

# The edit: the ridge raised 350 mm and moved 250 mm toward the right wall.
# The ridge moves as a whole, so every roof slope and gable stays flat.
MOVED = {"R%d" % i: (250, y, 4850) for i, y in enumerate(RIDGE_Y)}

# Vertices the XPR image stores a second time, as snap anchors: tag and vertex.
ANCHORS = [(b"RDGF", "R0"),   # ridge, front end (moved)
           (b"RDGC", "R2"),   # ridge, centre (moved)
           (b"EAVF", "E0"),   # eave, front left corner
           (b"GRDR", "F6")]   # ground, rear right corner

# Vertices the CAT image lists a second time, in its roof outline.
OUTLINE = ["R0", "R4", "E2", "F0"]


def faces():
    """The mesh, outward-facing, as corner names; a triangle repeats its third corner.

    Only the first three corners of a face are read as vertices, so every
    vertex must be a first, second or third corner somewhere: each wall quad's
    fourth corner is the third of the quad before it, each slope quad's fourth
    corner is the third of a gable triangle or of the slope quad before it."""
    out = []
    n = len(RING)
    for i in range(n):
        j = (i + 1) % n
        out.append(["F%d" % i, "F%d" % j, "E%d" % j, "E%d" % i])
    out.append(["E0", "E1", "R0", "R0"])          # front gable
    out.append(["E1", "E2", "R0", "R0"])
    out.append(["E6", "E7", "R4", "R4"])          # rear gable
    out.append(["E7", "E8", "R4", "R4"])
    for k in range(4):                            # right slope, front to rear
        out.append(["E%d" % (2 + k), "E%d" % (3 + k), "R%d" % (k + 1), "R%d" % k])
    for k in range(4):                            # left slope, rear to front
        out.append(["E%d" % ((8 + k) % n), "E%d" % ((9 + k) % n),
                    "R%d" % (3 - k), "R%d" % (4 - k)])
    return out


FACES = faces()


# --- the drawings ------------------------------------------------------------

def pairs_bytes(pairs):
    # Group codes right-aligned in three columns, as CAD programs write them.
    return b"".join(("%3d" % code).encode() + CRLF + value.encode("ascii") + CRLF
                    for code, value in pairs)


def drawing(verts):
    p = [(0, "SECTION"), (2, "HEADER"),
         # Only variables without a point: vxmend reads a point anywhere in the
         # file as a vertex, so $INSBASE, $EXTMIN, $LIMMIN and the like must
         # not be here.
         (9, "$ACADVER"), (1, "AC1009"),
         (9, "$LUNITS"), (70, "2"),
         (9, "$LUPREC"), (70, "1"),
         (9, "$AUNITS"), (70, "0"),
         (9, "$ORTHOMODE"), (70, "1"),
         (9, "$TEXTSIZE"), (40, "250.0"),
         (9, "$CLAYER"), (8, "HOUSE"),
         (0, "ENDSEC"),
         (0, "SECTION"), (2, "TABLES"),
         (0, "TABLE"), (2, "LTYPE"), (70, "1"),
         (0, "LTYPE"), (2, "CONTINUOUS"), (70, "0"), (3, "Solid line"),
         (72, "65"), (73, "0"), (40, "0.0"),
         (0, "ENDTAB"),
         (0, "TABLE"), (2, "LAYER"), (70, "1"),
         (0, "LAYER"), (2, "HOUSE"), (70, "0"), (62, "7"), (6, "CONTINUOUS"),
         (0, "ENDTAB"),
         (0, "ENDSEC"),
         (0, "SECTION"), (2, "ENTITIES")]
    for face in FACES:
        p += [(0, "3DFACE"), (8, "HOUSE")]
        for corner, name in enumerate(face):
            for axis in range(3):
                p.append((10 * (axis + 1) + corner, "%.1f" % verts[name][axis]))
    p += [(0, "ENDSEC"), (0, "EOF")]
    return pairs_bytes(p)


def drawing_order():
    """Vertex names in order of first appearance among the faces' first three corners."""
    order = []
    for face in FACES:
        for name in face[:3]:
            if name not in order:
                order.append(name)
    return order


# --- the images --------------------------------------------------------------

def scaled(mm):
    return tuple(float(v) * DXF_SCALE for v in mm)


def singles(mm):
    """The 12 image bytes of a vertex: each coordinate scaled in double, then rounded to single."""
    return struct.pack("<3f", *(s * IMAGE_SCALE for s in scaled(mm)))


def header(magic, blocks, total):
    """16-byte header, then one 16-byte directory entry per block:
    tag, offset, record count, record size, offset of the vertex in a record
    (0xFFFF: the records hold no vertex)."""
    out = magic + struct.pack("<HHII", 1, len(blocks), total, 0)
    for tag, offset, count, size, xyz in blocks:
        out += tag + struct.pack("<IIHH", offset, count, size, xyz)
    return out


NO_XYZ = 0xFFFF


def triangles():
    """The mesh as triangles of model-order indices, with a group: 0 wall, 1 gable, 2 roof."""
    index = {name: k for k, name in enumerate(MODEL_ORDER)}
    out = []
    for f, face in enumerate(FACES):
        group = 0 if f < len(RING) else 1 if f < len(RING) + 4 else 2
        a, b, c, d = (index[n] for n in face)
        out.append((a, b, c, group))
        if d != c:
            out.append((a, c, d, group))
    return out


def xpr_image(verts):
    """Returns the XPR image and the offset of each stored vertex, as (offset, name)."""
    tris = triangles()
    vert_off = 16 + 16 * 3
    face_off = vert_off + 16 * len(MODEL_ORDER)
    anch_off = face_off + 8 * len(tris)
    total = anch_off + 20 * len(ANCHORS)
    out = header(b"XPRM", [(b"VERT", vert_off, len(MODEL_ORDER), 16, 0),
                           (b"FACE", face_off, len(tris), 8, NO_XYZ),
                           (b"ANCH", anch_off, len(ANCHORS), 20, 4)], total)
    slots = []
    # Vertex record: position, index, kind (1 ground, 2 eave, 4 ridge).
    kinds = {"F": 1, "E": 2, "R": 4}
    for k, name in enumerate(MODEL_ORDER):
        slots.append((len(out), name))
        out += singles(verts[name]) + struct.pack("<HH", k, kinds[name[0]])
    for tri in tris:
        out += struct.pack("<4H", *tri)
    # Anchor record: tag, position, snap radius in the image unit.
    for tag, name in ANCHORS:
        slots.append((len(out) + 4, name))
        out += tag + singles(verts[name]) + struct.pack("<f", 0.05 * DXF_SCALE * IMAGE_SCALE)
    assert len(out) == total
    return out, slots


def cat_image(verts):
    """Returns the CAT image and the position of each vertex pattern, as (position, name)."""
    tris = triangles()
    pnts_off = 16 + 16 * 3
    nrml_off = pnts_off + 20 * len(MODEL_ORDER)
    outl_off = nrml_off + 12 * len(FACES)
    total = outl_off + 16 * len(OUTLINE)
    out = header(b"CATM", [(b"PNTS", pnts_off, len(MODEL_ORDER), 20, 4),
                           (b"NRML", nrml_off, len(FACES), 12, NO_XYZ),
                           (b"OUTL", outl_off, len(OUTLINE), 16, 4)], total)
    places = []
    # Point record: id, position, weight.
    for k, name in enumerate(MODEL_ORDER):
        places.append((len(out) + 4, name))
        out += struct.pack("<I", 0x00010000 | k) + singles(verts[name]) + struct.pack("<f", 1.0)
    # One unit normal per face of the original model, from its first three corners.
    for face in FACES:
        a, b, c = (verts[n] for n in face[:3])
        u = [b[i] - a[i] for i in range(3)]
        v = [c[i] - b[i] for i in range(3)]
        n = [u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]]
        length = sum(t * t for t in n) ** 0.5
        out += struct.pack("<3f", *(t / length for t in n))
    # Outline record: model index, flags, position.
    index = {name: k for k, name in enumerate(MODEL_ORDER)}
    for name in OUTLINE:
        places.append((len(out) + 4, name))
        out += struct.pack("<HH", index[name], 0x8001) + singles(verts[name])
    assert len(out) == total
    return out, places


def occurrences(data, pattern):
    found, at = [], data.find(pattern)
    while at >= 0:
        found.append(at)
        at = data.find(pattern, at + 1)
    return found


# --- the check run -------------------------------------------------------------

def plain_scan(data, pattern, replacement):
    """Replaces the pattern at every position where the image holds it, left
    to right, one byte on after each hit; returns the number of hits."""
    hits, at = 0, 0
    while at + 12 <= len(data):
        if data[at:at + 12] == pattern:
            data[at:at + 12] = replacement
            hits += 1
        at += 1
    return hits


def check_output(verts, modified, slots, cat):
    """The standard output of `vxmend -i -v house01`, worked out from the model
    rather than by the tool: the two check lines, the listings of both drawings
    and of the model information file, then one report line per matched record."""
    order = drawing_order()
    original = [scaled(verts[n]) for n in order]
    moved = [scaled(modified[n]) for n in order]
    # The records as the tool reads them back from the file's text; the
    # heading converts no field and matches nothing.
    records = [None]
    for _offset, name in slots:
        records.append(tuple(float("%12.8f" % c) for c in scaled(verts[name])))
    index = []
    for r in records:
        found = [k for k, v in enumerate(original)
                 if r is not None and all(abs(r[i] - v[i]) < 1e-8 for i in range(3))]
        index.append(found[-1] if found else -1)
    assert all(k in index for k in range(len(original)))

    def listing(title, rows):
        return "\n=== %s ===\n" % title + "".join(rows)

    def point(k, v):
        return "%4d : %12.8f, %12.8f, %12.8f" % (k, v[0], v[1], v[2])

    out = ("Both DXF files are probably correct.\n"
           "All vertexes were found in model information file.\n")
    out += listing("DXF file : %s_org.dxf" % NAME,
                   [point(k, v) + "\n" for k, v in enumerate(original)])
    out += listing("DXF file : %s_mod.dxf" % NAME,
                   [point(k, v) + "\n" for k, v in enumerate(moved)])
    out += listing("Model information file : %s.lst" % NAME,
                   [point(j, r or (0.0, 0.0, 0.0)) + ", %3d\n" % index[j]
                    for j, r in enumerate(records)])
    # Check mode rewrites the CAT image in memory, record after record, so a
    # vertex's second record finds its pattern gone.
    image = bytearray(cat)
    for j, (_offset, name) in enumerate(slots, start=1):
        k = index[j]
        hits = plain_scan(image, singles(verts[name]), singles(modified[order[k]]))
        if hits:
            out += "vertex[%3d] was found in CAT file. : %d\n" % (k, hits)
        else:
            out += "vertex[%3d] was NOT found in CAT file.\n" % k
    return out.encode("ascii")


# --- the model information file ----------------------------------------------

def model_info(slots):
    lines = ["offset  x             cat0      y             cat1      z             cat2"]
    for offset, name in slots:
        s = scaled(VERTS[name])
        raw = singles(VERTS[name])
        words = [int.from_bytes(raw[4 * w:4 * w + 4], "big") for w in range(3)]
        lines.append("%04X  %12.8f  %08X  %12.8f  %08X  %12.8f  %08X"
                     % (offset, s[0], words[0], s[1], words[1], s[2], words[2]))
    return b"".join(line.encode("ascii") + CRLF for line in lines)


def main():
    out_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    modified = dict(VERTS, **MOVED)

    # The edit must keep the drawings pairable: the same count and order of
    # distinct vertices, and no moved vertex landing on another.
    assert len(set(VERTS.values())) == len(VERTS) == len(set(modified.values()))
    assert sorted(drawing_order()) == sorted(MODEL_ORDER)

    xpr, slots = xpr_image(VERTS)
    cat, places = cat_image(VERTS)
    # Each pattern sits only where it was put, before and after the edit, so
    # replacing every occurrence touches exactly the intended places.
    new_cat = bytearray(cat)
    for at, name in places:
        new_cat[at:at + 12] = singles(modified[name])
    for name in MODEL_ORDER:
        where = sorted(at for at, n in places if n == name)
        assert occurrences(cat, singles(VERTS[name])) == where, name
        assert occurrences(bytes(new_cat), singles(modified[name])) == where, name
        if name in MOVED:
            assert occurrences(bytes(new_cat), singles(VERTS[name])) == [], name
            assert occurrences(cat, singles(modified[name])) == [], name

    files = {NAME + "_org.dxf": drawing(VERTS),
             NAME + "_mod.dxf": drawing(modified),
             NAME + ".lst": model_info(slots),
             BASE + ".xpr": xpr,
             BASE + ".cat": cat}
    # What `vxmend -c` must make of the two images: the XPR image with the
    # moved vertices in its slots, and the CAT image with every pattern
    # replaced (its face normals stay those of the original).
    # And what `vxmend -i -v` prints, the first run of demo.sh.
    expected = {BASE + ".xpr": xpr_image(modified)[0],
                BASE + ".cat": bytes(new_cat),
                "check.txt": check_output(VERTS, modified, slots, cat)}
    os.makedirs(os.path.join(out_dir, "expected"), exist_ok=True)
    for folder, group in (("", files), ("expected", expected)):
        for file_name, data in group.items():
            with open(os.path.join(out_dir, folder, file_name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
