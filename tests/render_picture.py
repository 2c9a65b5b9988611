#!/usr/bin/env python3
"""Renders the pictures of -p in real renderers and checks their pixels.

    tests/render_picture.py VXMEND [--keep DIR]

Draws the example model's picture (five moved vertices, none unmatched) and
that of the example with one vertex's records taken out of its table (the
run then ends 5, after drawing), renders each with rsvg-convert and with
headless chromium, and checks in every rendering:
  - the still colour at each still vertex's dot that nothing is drawn over;
  - the moved colour where each moved vertex's arrow ends, in each view;
  - the unmatched colour at each unmatched vertex's ring, in each view;
  - no unmatched colour anywhere in the views when no vertex is unmatched.
The pictures must be well-formed XML with the expected number of elements
of each kind. Exits non-zero on the first check that fails.
"""
import argparse
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET
import zlib

SVG = "{http://www.w3.org/2000/svg}"
STILL = (0x8C, 0x8C, 0x8C)
MOVED = (0x0A, 0x50, 0xDC)
UNMATCHED = (0xE6, 0x00, 0x7E)
EXAMPLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples")
# The apex of the example's roof, which two records hold: taken out of the
# table, it is the vertex no record matches.
APEX = re.compile(r"^\S+\s+0\.0+\s+0+\s+0\.0+\s+0+\s+4\.50+\s+EC51383D\s*$")


def fail(message):
    sys.exit("render_picture: " + message)


def read_png(path):
    """Width, height and rows of (r, g, b) tuples of an 8-bit RGB(A) PNG."""
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        fail("%s is not a PNG" % path)
    pos, chunks, header = 8, [], None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            chunks.append(body)
        pos += 12 + length
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour not in (2, 6) or interlace:
        fail("%s: only 8-bit RGB or RGBA PNGs are read (%d, %d)" % (path, depth, colour))
    step = 3 if colour == 2 else 4
    raw = zlib.decompress(b"".join(chunks))
    stride = width * step
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - step] if i >= step else 0
            b = previous[i]
            c = previous[i - step] if i >= step else 0
            if kind == 1:
                line[i] = (line[i] + a) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + b) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
        previous = line
        row = []
        for x in range(width):
            r, g, b_ = line[x * step:x * step + 3]
            if step == 4:  # over white
                alpha = line[x * step + 3] / 255.0
                r, g, b_ = (int(v * alpha + 255 * (1 - alpha)) for v in (r, g, b_))
            row.append((r, g, b_))
        rows.append(row)
    return width, height, rows


def near(pixel, colour, within=70):
    return sum((p - c) ** 2 for p, c in zip(pixel, colour)) <= within * within


def found(rows, colour, x, y, radius):
    for j in range(int(y - radius), int(y + radius) + 1):
        for i in range(int(x - radius), int(x + radius) + 1):
            if 0 <= j < len(rows) and 0 <= i < len(rows[0]) and near(rows[j][i], colour):
                return True
    return False


def picture_facts(path):
    """The views' frames, where each moved arrow ends, each unmatched ring is and each still
    dot that nothing covers is."""
    root = ET.parse(path).getroot()  # raises on a picture that is not well-formed
    width, height = float(root.get("width")), float(root.get("height"))
    frames, stills, arrows, rings, covers = [], [], [], [], []
    for view in root.iter(SVG + "g"):
        if view.get("class") != "view":
            continue
        for e in view:
            kind = e.get("class")
            if kind == "frame":
                frames.append(tuple(float(e.get(k)) for k in ("x", "y", "width", "height")))
            elif kind in ("still", "moved", "unmatched"):
                # "Mx ylu v": from x y to u v further (none for a still dot)
                numbers = [float(n) for n in re.findall(r"-?[0-9.]+", e.get("d"))]
                start = (numbers[0], numbers[1])
                end = (numbers[0] + numbers[2], numbers[1] + numbers[3]) if kind != "still" else start
                if kind == "still":
                    stills.append(start)
                elif kind == "moved":
                    arrows.append(end)
                    covers.append(start)
                else:
                    rings.append(start)
                    covers.append(end)
    # An unmatched vertex is drawn on top: where its arrow ends on a moved
    # one's (the views project several vertices to one place), that end
    # shows the unmatched colour.
    covers += rings
    shown = [a for a in arrows if all((a[0] - c[0]) ** 2 + (a[1] - c[1]) ** 2 > 100 for c in covers)]
    # A still dot shows where no move or ring is drawn over it.
    covers += arrows
    bare = [p for p in stills if all((p[0] - c[0]) ** 2 + (p[1] - c[1]) ** 2 > 100 for c in covers)]
    return int(width), int(height), frames, arrows, shown, rings, bare


def render(svg, png, width, height, renderer, work):
    if renderer == "rsvg-convert":
        subprocess.run(["rsvg-convert", "--background-color=white", "-o", png, svg], check=True)
        return
    profile = tempfile.mkdtemp(dir=work, prefix="chromium-profile-")
    cmd = [renderer, "--headless", "--disable-gpu", "--no-first-run",
           "--disable-background-networking", "--disable-component-update", "--disable-sync",
           "--hide-scrollbars", "--disable-dev-shm-usage", "--user-data-dir=" + profile,
           "--window-size=%d,%d" % (width, height), "--screenshot=" + png,
           "file://" + os.path.abspath(svg)]
    if os.geteuid() == 0:
        cmd.insert(1, "--no-sandbox")  # root has no sandbox to drop into
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   timeout=120)
    if not os.path.exists(png):
        fail("%s wrote no screenshot" % renderer)


def check(png, frames, stills, arrows, rings, what):
    _, _, rows = read_png(png)
    for x, y in stills:
        if not found(rows, STILL, x, y, 2):
            fail("%s: no still colour at the dot at (%g, %g)" % (what, x, y))
    for x, y in arrows:
        if not found(rows, MOVED, x, y, 3):
            fail("%s: no moved colour at the arrow ending at (%g, %g)" % (what, x, y))
    for x, y in rings:
        if not found(rows, UNMATCHED, x, y, 7):
            fail("%s: no unmatched colour at the ring at (%g, %g)" % (what, x, y))
    if not rings:
        for fx, fy, fw, fh in frames:
            for j in range(int(fy), int(fy + fh)):
                for i in range(int(fx), int(fx + fw)):
                    if near(rows[j][i], UNMATCHED):
                        fail("%s: the unmatched colour at (%d, %d), with none unmatched" % (what, i, j))


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("vxmend")
    p.add_argument("--keep", help="keep the pictures and renderings in this folder")
    args = p.parse_args()
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    for tool in ("rsvg-convert", chromium):
        if not tool or not shutil.which(tool):
            fail("needs rsvg-convert (librsvg2-bin) and chromium")
    work = args.keep or tempfile.mkdtemp(prefix="render-picture-")
    os.makedirs(work, exist_ok=True)
    try:
        models = {"example": (0, 5, 0), "unmatched": (5, 4, 1)}
        for model, (status, moved, unmatched) in models.items():
            folder = os.path.join(work, model)
            shutil.rmtree(folder, ignore_errors=True)
            os.makedirs(folder)
            for name in ("house01_org.dxf", "house01_mod.dxf", "house01.lst", "house.xpr", "house.cat"):
                shutil.copy(os.path.join(EXAMPLE, name), folder)
            if model == "unmatched":
                table = os.path.join(folder, "house01.lst")
                lines = open(table).read().splitlines(True)
                kept = [l for l in lines if not APEX.match(l)]
                if len(kept) != len(lines) - 2:
                    fail("the example's table no longer holds the apex twice")
                open(table, "w").write("".join(kept))
            r = subprocess.run([os.path.abspath(args.vxmend), "-i", "-p", "house01"], cwd=folder,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            if r.returncode != status:
                fail("%s: vxmend -i -p ended %d, not %d: %s" % (model, r.returncode, status,
                                                               r.stderr.decode()))
            svg = os.path.join(folder, "house01_edit.svg")
            width, height, frames, arrows, shown, rings, stills = picture_facts(svg)
            if len(frames) != 3 or len(arrows) != 3 * moved or len(rings) != 3 * unmatched:
                fail("%s: %d views, %d arrows, %d rings" % (model, len(frames), len(arrows), len(rings)))
            for renderer in ("rsvg-convert", chromium):
                png = os.path.join(folder, "house01_edit.%s.png" % os.path.basename(renderer))
                render(svg, png, width, height, renderer, work)
                check(png, frames, stills, shown, rings,
                      "%s in %s" % (model, os.path.basename(renderer)))
                print("render_picture: %s in %s: %d arrows (%d not under a ring), %d rings, "
                      "%d still dots in the open, as drawn"
                      % (model, os.path.basename(renderer), len(arrows), len(shown), len(rings),
                         len(stills)))
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
