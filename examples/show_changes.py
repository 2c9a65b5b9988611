#!/usr/bin/env python3
"""Shows what a vxmend run changed in a model's two images.

    python3 show_changes.py ORIGINAL_DIR REWRITTEN_DIR NAME

Compares BASE.xpr and BASE.cat (BASE is NAME without its last two characters)
in the two directories byte by byte. Every changed vertex (three little-endian
singles) is shown before and after, in the image unit and in the scaled unit
(image / 0.01). The vertices are located through the block directory at the
head of each example image; changed bytes that belong to no vertex are shown
raw, since the tool should never write there. The model information file is
not read: this shows what is in the files, not what was meant to be.
"""

import struct
import sys

IMAGE_SCALE = 0.01
NO_XYZ = 0xFFFF


def vertex_places(data):
    """Positions of the vertices in an example image, as (position, label), or
    None when the image has no block directory this script can read."""
    if len(data) < 16:
        return None
    _version, blocks, total = struct.unpack_from("<HHI", data, 4)
    if total != len(data) or 16 + 16 * blocks > len(data):
        return None
    places = []
    for b in range(blocks):
        tag, offset, count, size, xyz = struct.unpack_from("<4sIIHH", data, 16 + 16 * b)
        if offset + count * size > len(data):
            return None
        if xyz == NO_XYZ:
            continue
        if xyz + 12 > size:
            return None
        name = tag.decode("ascii", "replace")
        places += [(offset + k * size + xyz, "%s rec %d" % (name, k)) for k in range(count)]
    return places


def triple(values):
    return "(%s)" % ", ".join("%.7g" % v for v in values)


def show_vertex(label, at, old, new):
    before = struct.unpack("<3f", old)
    after = struct.unpack("<3f", new)
    print("  0x%04X  %-12s image  %s -> %s" % (at, label, triple(before), triple(after)))
    print("  %-20s scaled %s -> %s" % ("", triple(v / IMAGE_SCALE for v in before),
                                        triple(v / IMAGE_SCALE for v in after)))


def plural(count, word):
    return "%d %s%s" % (count, word, "" if count == 1 else "s")


def runs(positions):
    """Groups changed byte positions that lie within four bytes of each other."""
    out = []
    for p in positions:
        if out and p - out[-1][-1] <= 4:
            out[-1].append(p)
        else:
            out.append([p])
    return out


def compare(file_name, old, new):
    """Prints the changes in one image; returns (bytes changed, places)."""
    length = min(len(old), len(new))
    changed = [p for p in range(length) if old[p] != new[p]]
    places = 0
    print("%s:" % file_name)
    if len(old) != len(new):
        print("  size changed: %d -> %d bytes" % (len(old), len(new)))
        places += 1

    layout = vertex_places(old)
    if layout is None:
        print("  (no block directory: changes shown as raw bytes)")
        layout = []
    claimed = set()
    for at, label in layout:
        if at + 12 <= length and old[at:at + 12] != new[at:at + 12]:
            show_vertex(label, at, old[at:at + 12], new[at:at + 12])
            claimed.update(range(at, at + 12))
            places += 1

    for run in runs([p for p in changed if p not in claimed]):
        first, last = run[0], run[-1] + 1
        print("  0x%04X  %s outside every vertex: %s -> %s"
              % (first, plural(last - first, "byte"), old[first:last].hex(" "),
                 new[first:last].hex(" ")))
        places += 1

    if not changed and len(old) == len(new):
        print("  unchanged")
    return len(changed) + abs(len(old) - len(new)), places


def main():
    if len(sys.argv) != 4:
        sys.stderr.write("usage: show_changes.py ORIGINAL_DIR REWRITTEN_DIR NAME\n")
        return 2
    original_dir, rewritten_dir, name = sys.argv[1:]
    base = name[:-2] if len(name) >= 2 else ""
    summary = []
    for ext in ("xpr", "cat"):
        file_name = "%s.%s" % (base, ext)
        try:
            with open("%s/%s" % (original_dir, file_name), "rb") as f:
                old = f.read()
            with open("%s/%s" % (rewritten_dir, file_name), "rb") as f:
                new = f.read()
        except OSError as e:
            sys.stderr.write("show_changes.py: %s\n" % e)
            return 2
        count, places = compare(file_name, old, new)
        summary.append("%s changed in %s at %s"
                       % (plural(count, "byte"), file_name, plural(places, "place")))
        print()
    print("; ".join(summary))
    return 0


if __name__ == "__main__":
    sys.exit(main())
