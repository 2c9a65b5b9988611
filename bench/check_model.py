#!/usr/bin/env python3
"""Checks a model written by gen_model.py without using its code.

Reads the five files the way vxmend is meant to read them and confirms that
the model is one the tool must accept: the drawings hold the same number of
distinct vertices in the same order, every vertex has a record, the records
point at 12-byte slots of the XPR image that hold the vertex, and the CAT
words give the vertex's image bytes. The CAT image is then searched at every
byte offset; with the manifest, the occurrences found must be exactly the
ones planted.

Exit status 0 when the model is consistent, 1 otherwise.
"""

import argparse
import itertools
import json
import operator
import os
import re
import struct
import sys

SCALE = 0.001
IMAGE = 0.01
USABLE = 4095
EPS = 1e-8
BUCKET = 1e-6  # wider than EPS

INT_RE = re.compile(rb"\s*([+-]?\d+)")
NUM_RE = re.compile(rb"\s*([+-]?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?)")


def text_lines(data):
    # A 0x1A byte ends a text file; CR LF reads as LF.
    cut = data.find(b"\x1a")
    if cut >= 0:
        data = data[:cut]
    lines = data.split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()
    return [l[:-1] if l.endswith(b"\r") else l for l in lines]


def read_drawing(path):
    """Distinct vertices in order of first appearance, and the vertex number
    every coordinate triple closed on."""
    lines = text_lines(open(path, "rb").read())
    code = -1
    x = y = 0.0
    held = {}
    order = []
    closes = []
    for i in range(0, len(lines) - 1, 2):
        m = INT_RE.match(lines[i])
        if m:
            code = int(m.group(1))
        if not (10 <= code <= 12 or 20 <= code <= 22 or 30 <= code <= 32):
            continue
        m = NUM_RE.match(lines[i + 1])
        if not m:
            raise ValueError("%s: value line %d holds no number" % (path, i + 2))
        value = float(m.group(1)) * SCALE
        if code <= 12:
            x = value
        elif code <= 22:
            y = value
        else:
            key = (x, y, value)
            if key not in held:
                held[key] = len(order)
                order.append(key)
            closes.append(held[key])
    return order, closes


def image_bytes(v):
    return struct.pack("<fff", v[0] * IMAGE, v[1] * IMAGE, v[2] * IMAGE)


def find_all(image, patterns):
    """Every offset at which one of the 12-byte patterns starts, overlapping
    ones included, as {offset: pattern}. The image is cut into 12-byte pieces
    at each of the twelve phases and the pieces are looked up in a set; all of
    it runs inside the interpreter's C loops."""
    found = {}
    mv = memoryview(image)
    first = operator.itemgetter(0)
    for phase in range(12):
        count = (len(image) - phase) // 12
        if count <= 0:
            continue
        pieces = map(first, struct.iter_unpack("12s", mv[phase:phase + 12 * count]))
        hits = itertools.compress(range(phase, phase + 12 * count, 12),
                                  map(patterns.__contains__, pieces))
        for pos in hits:
            found[pos] = bytes(image[pos:pos + 12])
    return found


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("dir")
    p.add_argument("name")
    p.add_argument("--manifest", help="NAME.json from gen_model.py (default: DIR/NAME.json if present)")
    p.add_argument("--no-cat-scan", action="store_true", help="skip searching the CAT image")
    args = p.parse_args(argv)

    faults = []

    def fault(msg):
        faults.append(msg)
        print("FAULT: " + msg)

    d, name, base = args.dir, args.name, args.name[:-2]
    org, org_closes = read_drawing(os.path.join(d, name + "_org.dxf"))
    mod, mod_closes = read_drawing(os.path.join(d, name + "_mod.dxf"))
    print("drawings: %d / %d distinct vertices, %d corners each"
          % (len(org), len(mod), len(org_closes)))
    if len(org) != len(mod):
        fault("distinct vertex counts differ")
    if len(org) > USABLE:
        fault("more than %d distinct vertices" % USABLE)
    if org_closes != mod_closes:
        fault("the modified drawing does not keep the original's vertex order")
    moved = [k for k in range(min(len(org), len(mod))) if org[k] != mod[k]]
    org_pats = [image_bytes(v) for v in org]
    held = set(org_pats)
    if len(held) != len(org):
        fault("two vertices share their image bytes")
    if bytes(12) in held:
        fault("a vertex at the origin (all-zero pattern)")
    for k in moved:
        if image_bytes(mod[k]) in held:
            fault("moved vertex %d keeps or takes the image bytes of an original vertex" % k)
    print("edit: %d vertices moved" % len(moved))

    lst_lines = text_lines(open(os.path.join(d, name + ".lst"), "rb").read())
    if len(lst_lines) > USABLE:
        fault("model information file has %d lines" % len(lst_lines))
    # Vertices by X bucket, each listed in its own and both neighbouring
    # buckets, so a record finds every vertex within EPS with one lookup.
    near = {}
    for k, v in enumerate(org):
        b = int(v[0] // BUCKET)
        for nb in (b - 1, b, b + 1):
            near.setdefault(nb, []).append(k)
    records = []  # (line, offset, vertex, words)
    incomplete = 0
    for ln, line in enumerate(lst_lines, 1):
        tok = line.split()
        try:
            if len(tok) != 7:
                raise ValueError
            hexes = [int(tok[i], 16) for i in (0, 2, 4, 6)]
            xyz = [float(tok[i]) for i in (1, 3, 5)]
        except ValueError:
            incomplete += 1
            continue
        if max(hexes) > 0xFFFFFFFF:
            fault("line %d: a hexadecimal field beyond 32 bits" % ln)
            continue
        match = [k for k in near.get(int(xyz[0] // BUCKET), ())
                 if all(abs(a - b) < EPS for a, b in zip(xyz, org[k]))]
        if len(match) != 1:
            fault("line %d matches %d vertices" % (ln, len(match)))
            continue
        records.append((ln, hexes[0], match[0], hexes[1:]))
    per_vertex = {}
    for _, _, k, _ in records:
        per_vertex[k] = per_vertex.get(k, 0) + 1
    missing = [k for k in range(len(org)) if k not in per_vertex]
    if missing:
        fault("%d vertices without a record (first: %d)" % (len(missing), missing[0]))
    twice = sum(1 for c in per_vertex.values() if c == 2)
    more = sum(1 for c in per_vertex.values() if c > 2)
    print("model information: %d lines, %d records, %d incomplete, %d vertices stored twice%s"
          % (len(lst_lines), len(records), incomplete, twice,
             ", %d more often" % more if more else ""))

    xpr = open(os.path.join(d, base + ".xpr"), "rb").read()
    offsets = sorted(r[1] for r in records)
    if any(b - a < 12 for a, b in zip(offsets, offsets[1:])):
        fault("XPR slots repeat or overlap")
    for ln, off, k, words in records:
        if off + 12 > len(xpr):
            fault("line %d: XPR offset %X beyond the image" % (ln, off))
        elif xpr[off:off + 12] != org_pats[k]:
            fault("line %d: XPR slot %X does not hold vertex %d" % (ln, off, k))
        if b"".join(w.to_bytes(4, "big") for w in words) != org_pats[k]:
            fault("line %d: CAT words are not vertex %d's image bytes" % (ln, k))
    print("XPR image: %d bytes, %d slots checked" % (len(xpr), len(records)))

    manifest_path = args.manifest or os.path.join(d, name + ".json")
    manifest = json.load(open(manifest_path)) if os.path.exists(manifest_path) else None
    if manifest:
        if manifest["original"] != [p.hex() for p in org_pats]:
            fault("manifest's original patterns differ from the drawing")
        if manifest["modified"] != [image_bytes(v).hex() for v in mod]:
            fault("manifest's modified patterns differ from the drawing")
        if manifest["moved"] != moved:
            fault("manifest's moved vertices differ from the drawings")

    if not args.no_cat_scan:
        cat = open(os.path.join(d, base + ".cat"), "rb").read()
        found = find_all(cat, held)
        by_pattern = {}
        for pos, pat in found.items():
            by_pattern[pat] = by_pattern.get(pat, 0) + 1
        counts = [by_pattern.get(pat, 0) for pat in org_pats]
        adjacent = sum(1 for pos in found if pos + 12 in found)
        overlapping = sum(1 for pos in found if any(pos + s in found for s in range(1, 12)))
        print("CAT image: %d bytes, %d occurrences, %d..%d per pattern, "
              "%d back-to-back pairs, %d overlapping pairs"
              % (len(cat), len(found), min(counts), max(counts), adjacent, overlapping))
        if min(counts) == 0:
            print("note: %d patterns do not occur in the CAT image" % counts.count(0))
        if manifest:
            planted = {(pos, k) for pos, k, _ in manifest["occurrences"]}
            index = {pat: k for k, pat in enumerate(org_pats)}
            seen = {(pos, index[pat]) for pos, pat in found.items()}
            if seen != planted:
                fault("CAT occurrences differ from those planted: %d extra, %d missing"
                      % (len(seen - planted), len(planted - seen)))
            if counts != manifest["planted"]:
                fault("occurrences per pattern differ from those planted")

    if faults:
        print("%d faults" % len(faults))
        return 1
    print("model is consistent")
    return 0


if __name__ == "__main__":
    sys.exit(main())
