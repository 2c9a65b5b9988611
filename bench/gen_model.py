#!/usr/bin/env python3
"""Writes a consistent vxmend model for timing runs.

The model is a triangulated grid surface drawn as 3DFACEs (each inner vertex
shared by six faces), an edit of it that moves some vertices, the model
information file and the two images that go with them:

    DIR/NAME_org.dxf  DIR/NAME_mod.dxf  DIR/NAME.lst  DIR/BASE.xpr  DIR/BASE.cat

BASE is NAME without its last two characters. A manifest (DIR/NAME.json)
records what was planted, for check_model.py and for the timing driver.

Only the standard library is used; the images are built from a repeated block
of filler so that a 256 MiB CAT image takes a few seconds.
"""

import argparse
import json
import math
import os
import random
import struct
import sys

DXF_SCALE = 0.001     # drawing unit -> scaled unit
IMAGE_SCALE = 0.01    # scaled unit -> image unit (single precision)
MAX_ENTRIES = 4096    # a reader fails when its count reaches this
MAX_USABLE = MAX_ENTRIES - 1

# Grid of the surface, in drawing units. Every Y lies below every X and Z, so
# two planted patterns side by side can never form a third across their seam.
# Z lies inside the X range so that a vertex can be given a Z equal to some
# column's X: the only way two occurrences of different patterns can share
# bytes, which is how overlapping occurrences are made.
X0, DX = 500.0, 12.35
Y0, DY = -300.0, 7.15
Z_CENTRE, Z_WAVE, Z_TILT = 880.0, 160.0, 0.35

XPR_HEADER = 0x40     # the XPR image's records start after its header
CAT_HEADER = 0x80     # nothing is planted in the CAT image's header
CELL = 48             # one planted cluster per cell; the largest is 36 bytes
FILLER_BLOCK = 1 << 20


def size_arg(text):
    """Accepts 4096, 64K, 32M, 1G (binary multiples)."""
    units = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
    t = text.strip().upper().rstrip("IB")
    factor = 1
    if t and t[-1] in units:
        factor = units[t[-1]]
        t = t[:-1]
    try:
        value = int(float(t) * factor)
    except ValueError:
        raise argparse.ArgumentTypeError("not a size: %r" % text)
    if value < 0:
        raise argparse.ArgumentTypeError("negative size: %r" % text)
    return value


def range_arg(text):
    """Accepts N or MIN-MAX."""
    parts = text.split("-")
    try:
        if len(parts) == 1:
            lo = hi = int(parts[0])
        elif len(parts) == 2:
            lo, hi = int(parts[0]), int(parts[1])
        else:
            raise ValueError
    except ValueError:
        raise argparse.ArgumentTypeError("not N or MIN-MAX: %r" % text)
    if lo < 0 or hi < lo:
        raise argparse.ArgumentTypeError("bad range: %r" % text)
    return lo, hi


def fmt(v):
    # Drawings carry four decimals, as the CAD export does.
    return "%.4f" % v


def singles(x, y, z):
    """The 12 image bytes of a vertex given in the scaled unit."""
    return struct.pack("<fff", x * IMAGE_SCALE, y * IMAGE_SCALE, z * IMAGE_SCALE)


def filler_block(rng, size):
    """Bytes that look like mesh data: runs of zeros, unit normals, texture
    coordinates, colours, small counts as floats, 16-bit index lists and a
    little noise. Written with struct so that no loop runs per byte."""
    out = bytearray()
    while len(out) < size:
        kind = rng.random()
        n = rng.randrange(4, 96)  # values in this run
        if kind < 0.30:
            out += bytes(4 * n)
        elif kind < 0.50:
            vals = []
            for _ in range(n // 3 + 1):
                a = rng.uniform(0.0, 2.0 * math.pi)
                b = rng.uniform(-1.0, 1.0)
                r = math.sqrt(1.0 - b * b)
                vals += (r * math.cos(a), r * math.sin(a), b)
            out += struct.pack("<%df" % len(vals), *vals)
        elif kind < 0.65:
            vals = [rng.random() for _ in range(n)]
            out += struct.pack("<%df" % n, *vals)
        elif kind < 0.75:
            vals = [float(rng.randrange(0, 256)) for _ in range(n)]
            out += struct.pack("<%df" % n, *vals)
        elif kind < 0.80:
            vals = [1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0]
            out += struct.pack("<12f", *vals)
        elif kind < 0.92:
            vals = [rng.randrange(0, MAX_USABLE) for _ in range(2 * n)]
            out += struct.pack("<%dH" % len(vals), *vals)
        else:
            out += rng.randbytes(4 * n)
    del out[size:]
    return bytes(out)


def filled_image(rng, size):
    """An image of size bytes: one block of filler, repeated."""
    if size == 0:
        return bytearray()
    block = filler_block(rng, min(size, FILLER_BLOCK))
    reps = -(-size // len(block))
    image = bytearray(block * reps)
    del image[size:]
    return image


def grid_faces(n):
    """Triangles over a grid of n vertices, full rows and a partial last row.
    Returns (columns, rows, faces); a vertex id is row * columns + column."""
    cols = max(2, int(round(math.sqrt(n))))
    rows = -(-n // cols)
    if rows < 2:
        rows = 2
        cols = -(-n // 2)
    last = n - (rows - 1) * cols  # vertices in the last row, 1..cols

    def vid(r, c):
        return r * cols + c

    faces = []
    for r in range(rows - 1):
        width = cols if r + 1 < rows - 1 else last
        for c in range(cols - 1):
            if c + 1 < width:
                # Every quad is split along the same diagonal, so an inner
                # vertex ends up in six triangles.
                faces.append((vid(r, c), vid(r, c + 1), vid(r + 1, c + 1)))
                faces.append((vid(r, c), vid(r + 1, c + 1), vid(r + 1, c)))
            elif c < width:
                faces.append((vid(r, c), vid(r, c + 1), vid(r + 1, c)))
    if last == 1:
        faces.append((vid(rows - 2, 0), vid(rows - 2, 1), vid(rows - 1, 0)))
    return cols, rows, faces


def first_appearance(faces, corners):
    """Vertex ids in the order a reader holding distinct vertices sees them:
    every face closes its first three corners (the fourth repeats the third)."""
    seen = set()
    order = []
    for f in faces:
        for v in f:
            key = corners[v]
            if key not in seen:
                seen.add(key)
                order.append(v)
    return order


def drawing(faces, texts, eol):
    out = ["0", "SECTION", "2", "ENTITIES"]
    for f in faces:
        out += ["0", "3DFACE", "8", "0"]
        for k, v in enumerate((f[0], f[1], f[2], f[2])):
            tx, ty, tz = texts[v]
            out += [str(10 + k), tx, str(20 + k), ty, str(30 + k), tz]
    out += ["0", "ENDSEC", "0", "EOF"]
    return (eol.join(out) + eol).encode("ascii")


def build(args):
    n = args.vertices
    # With --any-size the model is for vxmend -m, which has no limit.
    usable = float("inf") if args.any_size else MAX_USABLE
    if not 3 <= n <= usable:
        sys.exit("vertices must be 3..%d (or give --any-size)" % MAX_USABLE)
    heading = 1 if args.heading else 0
    records = args.records if args.records is not None else min(n + n // 10, usable - heading)
    if records < n:
        sys.exit("every vertex needs a record: records >= vertices")
    if records + heading > usable:
        sys.exit("model information file would hold %d lines; at most %d"
                 % (records + heading, MAX_USABLE))
    if records > 2 * n:
        sys.exit("at most two records per vertex")
    if len(args.name) < 3:
        sys.exit("NAME needs at least three characters (the base drops two)")
    slots = (args.xpr_size - XPR_HEADER) // 12
    if slots < records:
        sys.exit("XPR image too small for %d records" % records)
    occ_lo, occ_hi = args.occurrences
    if occ_hi == 0:
        sys.exit("at least one occurrence per pattern")

    rng = random.Random(args.seed)
    cols, rows, faces = grid_faces(n)
    ids = [r * cols + c for r in range(rows) for c in range(cols) if r * cols + c < n]
    assert len(ids) == n

    # Occurrences per vertex pattern, and which vertices start an overlap
    # (their Z is snapped onto a column's X so that the next pattern can
    # begin on it).
    planted = {v: rng.randint(occ_lo, occ_hi) for v in ids}
    total = sum(planted.values())
    overlap_pairs = int(round(args.overlap * total / 2))
    starters = set(rng.sample([v for v in ids if planted[v] > 0],
                              min(overlap_pairs, sum(1 for v in ids if planted[v] > 0))))

    col_x = [fmt(X0 + c * DX) for c in range(cols)]
    texts = {}
    snap_col = {}
    for v in ids:
        r, c = divmod(v, cols)
        z = Z_CENTRE + Z_WAVE * math.sin(0.23 * c + 0.4) * math.cos(0.19 * r) + Z_TILT * r
        tz = fmt(z)
        if v in starters:
            snap = min(cols - 1, max(0, int(round((z - X0) / DX))))
            snap_col[v] = snap
            tz = col_x[snap]
        texts[v] = (col_x[c], fmt(Y0 + r * DY), tz)
    if args.origin != "none":
        # A vertex at the origin: its image bytes are twelve zeros, as are
        # the runs of padding in a real image.
        texts[0] = (fmt(0.0), fmt(0.0), fmt(0.0))

    # The edit: a share of the vertices moves by less than half a grid step
    # in X and Y, so that none lands on another, and by some amount in Z.
    moved = set(rng.sample(ids, int(round(args.moved * n))))
    if args.origin != "none":
        moved.discard(0)
    mod_texts = dict(texts)
    for v in moved:
        tx, ty, tz = (float(t) for t in texts[v])
        dx = rng.uniform(-0.3, 0.3) * DX
        dy = rng.uniform(-0.3, 0.3) * DY
        dz = rng.choice((-1.0, 1.0)) * rng.uniform(2.0, 40.0)
        mod_texts[v] = (fmt(tx + dx), fmt(ty + dy), fmt(tz + dz))
    if args.origin == "moved":
        moved.add(0)
        mod_texts[0] = (fmt(10.0), fmt(0.0), fmt(0.0))

    if args.face_order == "shuffled":
        rng.shuffle(faces)
        # Start each triangle at any of its corners, keeping its winding.
        for i, f in enumerate(faces):
            k = rng.randrange(3)
            faces[i] = f[k:] + f[:k]

    def scaled(t):
        return tuple(float(s) * DXF_SCALE for s in t)

    org_scaled = {v: scaled(texts[v]) for v in ids}
    mod_scaled = {v: scaled(mod_texts[v]) for v in ids}
    order = first_appearance(faces, org_scaled)
    mod_order = first_appearance(faces, mod_scaled)
    if len(order) != n or mod_order != order:
        sys.exit("internal: the edit changed the drawing's vertex order")

    org_pat = {v: singles(*org_scaled[v]) for v in ids}
    mod_pat = {v: singles(*mod_scaled[v]) for v in ids}
    if len(set(org_pat.values())) != n or len(set(mod_pat.values())) != n:
        sys.exit("internal: two vertices share their image bytes")
    held = set(org_pat.values())
    if any(mod_pat[v] == org_pat[v] or mod_pat[v] in held for v in moved):
        sys.exit("internal: a moved vertex kept or took another's image bytes")
    if args.origin == "none" and bytes(12) in org_pat.values():
        sys.exit("internal: a vertex at the origin")

    index = {v: k for k, v in enumerate(order)}  # grid id -> drawing vertex number

    # Model information: one record per vertex, a second for some.
    doubled = rng.sample(ids, records - n)
    rec_vertices = ids + doubled
    offsets = [XPR_HEADER + 12 * s for s in rng.sample(range(slots), records)]
    recs = sorted(zip(offsets, rec_vertices))

    eol = "\r\n" if args.crlf else "\n"
    lines = []
    if heading:
        lines.append("offset x cat0 y cat1 z cat2")
    for off, v in recs:
        x, y, z = org_scaled[v]
        p = org_pat[v]
        w = [int.from_bytes(p[4 * i:4 * i + 4], "big") for i in range(3)]
        lines.append("%X %r %08X %r %08X %r %08X" % (off, x, w[0], y, w[1], z, w[2]))
    lst = (eol.join(lines) + eol).encode("ascii")

    xpr = filled_image(random.Random(rng.random()), args.xpr_size)
    for off, v in recs:
        xpr[off:off + 12] = org_pat[v]

    # CAT image: occurrences grouped in clusters, one cluster per cell.
    tokens = {v: planted[v] for v in ids}
    by_column = {}
    for v in ids:
        by_column.setdefault(v % cols, []).append(v)
    clusters = []  # (kind, [grid ids], [relative offsets])
    for a in sorted(starters):
        candidates = [b for b in by_column[snap_col[a]] if tokens[b] > (1 if b == a else 0)]
        if tokens[a] == 0 or not candidates:
            continue
        b = rng.choice(candidates)
        tokens[a] -= 1
        tokens[b] -= 1
        # A's Z is B's X: B starts on A's last four bytes.
        clusters.append(("overlap", [a, b], [0, 8]))
    pool = [v for v in ids for _ in range(tokens[v])]
    rng.shuffle(pool)
    i = 0
    while i < len(pool):
        if rng.random() < args.adjacent and i + 1 < len(pool):
            k = 3 if rng.random() < 0.25 and i + 2 < len(pool) else 2
            group = pool[i:i + k]
            clusters.append(("adjacent", group, [12 * j for j in range(k)]))
            i += k
        else:
            clusters.append(("single", [pool[i]], [0]))
            i += 1

    cells = (args.cat_size - CAT_HEADER) // CELL
    if cells < len(clusters):
        sys.exit("CAT image too small for %d planted clusters" % len(clusters))
    cat = filled_image(random.Random(rng.random()), args.cat_size)
    occurrences = []
    for cell, (kind, group, rel) in zip(rng.sample(range(cells), len(clusters)), clusters):
        length = rel[-1] + 12
        slack = (CELL - length) // args.align
        base = CAT_HEADER + cell * CELL + args.align * rng.randint(0, slack)
        for v, d in zip(group, rel):
            cat[base + d:base + d + 12] = org_pat[v]
        for v, d in zip(group, rel):
            occurrences.append((base + d, index[v], kind))
    occurrences.sort()
    # An overlap writes B over A's Z; both must still be in place.
    for pos, k, _ in occurrences:
        if bytes(cat[pos:pos + 12]) != org_pat[order[k]]:
            sys.exit("internal: a planted pattern was overwritten")

    os.makedirs(args.out_dir, exist_ok=True)
    base = args.name[:-2]

    def put(fname, data):
        with open(os.path.join(args.out_dir, fname), "wb") as f:
            f.write(data)

    put(args.name + "_org.dxf", drawing(faces, texts, eol))
    put(args.name + "_mod.dxf", drawing(faces, mod_texts, eol))
    put(args.name + ".lst", lst)
    put(base + ".xpr", xpr)
    put(base + ".cat", cat)

    manifest = {
        "name": args.name,
        "base": base,
        "seed": args.seed,
        "vertices": n,
        "records": records,
        "heading": bool(heading),
        "faces": len(faces),
        "xpr_size": args.xpr_size,
        "cat_size": args.cat_size,
        "moved": sorted(index[v] for v in moved),
        # Per drawing vertex (order of first appearance): both image patterns.
        "original": [org_pat[v].hex() for v in order],
        "modified": [mod_pat[v].hex() for v in order],
        "planted": [planted[v] for v in order],
        "records_at": [[off, index[v]] for off, v in recs],
        "occurrences": occurrences,
    }
    with open(os.path.join(args.out_dir, args.name + ".json"), "w") as f:
        json.dump(manifest, f, separators=(",", ":"))
    return manifest


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("out_dir")
    p.add_argument("name", help="model name, e.g. bench01 (images take bench.*)")
    p.add_argument("--vertices", type=int, default=300, help="distinct vertices (3..4095)")
    p.add_argument("--records", type=int, default=None,
                   help="model information records (default: vertices + 10%%)")
    p.add_argument("--no-heading", dest="heading", action="store_false",
                   help="leave out the heading line of the model information file")
    p.add_argument("--xpr-size", type=size_arg, default=size_arg("256K"))
    p.add_argument("--cat-size", type=size_arg, default=size_arg("1M"))
    p.add_argument("--occurrences", type=range_arg, default=(1, 3),
                   help="CAT occurrences per pattern, N or MIN-MAX (default 1-3)")
    p.add_argument("--adjacent", type=float, default=0.15,
                   help="chance that an occurrence starts a back-to-back run")
    p.add_argument("--overlap", type=float, default=0.04,
                   help="share of occurrences planted as overlapping pairs")
    p.add_argument("--align", type=int, choices=(1, 2, 4), default=4,
                   help="alignment of planted clusters in the CAT image")
    p.add_argument("--moved", type=float, default=0.3, help="share of vertices moved")
    p.add_argument("--face-order", choices=("shuffled", "grid"), default="shuffled")
    p.add_argument("--crlf", action="store_true", help="CR LF line ends in the text files")
    p.add_argument("--origin", choices=("none", "still", "moved"), default="none",
                   help="put the first grid vertex at the origin, unmoved or moved in X")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--any-size", action="store_true",
                   help="no limit of 4095 vertices and records (a model for vxmend -m)")
    p.add_argument("-q", "--quiet", action="store_true")
    args = p.parse_args(argv)
    m = build(args)
    if not args.quiet:
        kinds = {}
        for _, _, kind in m["occurrences"]:
            kinds[kind] = kinds.get(kind, 0) + 1
        print("%s: %d vertices (%d moved), %d faces, %d records%s, XPR %d bytes, "
              "CAT %d bytes, %d occurrences (%s)"
              % (os.path.join(args.out_dir, args.name), m["vertices"], len(m["moved"]),
                 m["faces"], m["records"], " + heading" if m["heading"] else "",
                 m["xpr_size"], m["cat_size"], len(m["occurrences"]),
                 ", ".join("%s %d" % kv for kv in sorted(kinds.items()))))


if __name__ == "__main__":
    main()
