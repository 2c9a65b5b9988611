#!/usr/bin/env python3
"""Times vxmend on generated models and compares it with the I/O floor.

Called by bench/run.sh, which builds both programs first. For each workload a
model is generated once; every timed run of `vxmend -c` gets a fresh copy of
it (the copy and a sync are not timed). The floor program does the same file
work with nothing else, in the same interleaved runs and on the same kind of
copy, so the ratio shows what the tool costs beyond reading and writing.
Wall time is taken per child process (wait4). Peak resident memory comes
from one more, untimed run of each command under /usr/bin/time, which starts
from a small process; without it the figure from wait4 is shown, and that
one includes the pages of the Python process the child was started from.
"""

import argparse
import json
import os
import platform
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
NAME = "bench01"
BASE = NAME[:-2]
FILES = [NAME + "_org.dxf", NAME + "_mod.dxf", NAME + ".lst", BASE + ".xpr", BASE + ".cat"]
MIB = 1 << 20
GNU_TIME = "/usr/bin/time"

WORKLOADS = {
    # Full capacity: every line of the model information file is a record,
    # so no vertex can have a second one.
    "A": dict(vertices=4095, records=4095, heading=False, xpr="4M", cat="32M", seed=11),
    "B": dict(vertices=4095, records=4095, heading=False, xpr="4M", cat="256M", seed=11),
    # Small: a heading line and 30 vertices stored twice.
    "C": dict(vertices=300, records=330, heading=True, xpr="256K", cat="1M", seed=13),
}

# The worst cases of the CAT stage, each at the sizes of A (32 MiB) and B
# (256 MiB), every one with 4095 records; each is timed against the ordinary
# workload of its size. The CAT image and the CAT words of the model
# information file are rewritten after the model is generated:
#   zeros: the image is all zeros, the pattern of a vertex at the origin
#   repeat: the image is one record's pattern end to end
#   mix: the image is every record's pattern end to end, in random order
ADVERSARIAL_SHAPES = {
    "ZS": dict(fill="zeros", origin="still", what="zeros, origin vertex unmoved"),
    "ZM": dict(fill="zeros", origin="moved", what="zeros, origin vertex moved"),
    "ZSN": dict(fill="zeros", origin="still", identical=True,
                what="zeros, 3071 identical records of the unmoved origin vertex"),
    "ZMN": dict(fill="zeros", origin="moved", identical=True,
                what="zeros, 3071 identical records of the moved origin vertex"),
    "RS": dict(fill="repeat", moved=False, what="one unmoved record's pattern end to end"),
    "RM": dict(fill="repeat", moved=True, what="one moved record's pattern end to end"),
    "MIX": dict(fill="mix", what="all 4095 records' patterns end to end, in random order"),
}
for _key, _shape in ADVERSARIAL_SHAPES.items():
    for _ordinary in ("A", "B"):
        _w = dict(WORKLOADS[_ordinary])
        if _shape.get("identical"):
            # One record per vertex, the rest copies of the origin's record.
            _w.update(vertices=1024, records=2048)
        _w.update(adversarial=_shape, ordinary=_ordinary)
        WORKLOADS[_key + ("32" if _ordinary == "A" else "256")] = _w
# The same worst cases with 100,000 records, read with -m: a zero image
# where 75,000 records are copies of the origin's (unmoved or moved), and an
# image striped with one record's pattern (unmoved or moved); each is timed
# against workload B, the ordinary 4095-record model of the same CAT size.
for _key, _what in (("ZSN", "zeros, 75000 identical records of the unmoved origin vertex"),
                    ("ZMN", "zeros, 75000 identical records of the moved origin vertex"),
                    ("RS", "one unmoved record's pattern end to end, 100000 records"),
                    ("RM", "one moved record's pattern end to end, 100000 records")):
    _w = dict(WORKLOADS["B"], xpr="16M", any_size=True, ordinary="B")
    _shape = dict(ADVERSARIAL_SHAPES[_key], what=_what)
    if _shape.get("identical"):
        _w.update(vertices=25000, records=50000)
        _shape["records"] = 100000
    else:
        _w.update(vertices=100000, records=100000)
    _w["adversarial"] = _shape
    WORKLOADS[_key + "100K"] = _w


# Models past the 4095 of the plain lists, for vxmend -m: every line a
# record. Kept apart from the worst cases above.
ANY_SIZE_WORKLOADS = {
    "M100K": dict(vertices=100000, records=100000, heading=False, xpr="16M", cat="256M",
                  seed=17, any_size=True),
    "M1M": dict(vertices=1000000, records=1000000, heading=False, xpr="64M", cat="1G",
                seed=19, any_size=True),
}
WORKLOADS.update(ANY_SIZE_WORKLOADS)

# The growth table: vxmend -m from the plain limit to a million vertices, on
# one CAT size where the patterns fit (32 MiB up to 300,000 vertices), so
# that what grows with the model shows.
GROWTH_VERTICES = [4095, 10000, 30000, 100000, 300000, 1000000]
GROWTH_CAT = 32 * MIB


def run_child(cmd, cwd, err_path):
    """Wall seconds, peak RSS in KiB and exit code of one child process."""
    with open(err_path, "wb") as err:
        start = time.perf_counter()
        child = subprocess.Popen(cmd, cwd=cwd, stdout=subprocess.DEVNULL, stderr=err)
        _, status, usage = os.wait4(child.pid, 0)
        wall = time.perf_counter() - start
    child.returncode = os.waitstatus_to_exitcode(status)
    return wall, usage.ru_maxrss, child.returncode


def peak_rss(cmd, cwd, err_path):
    """Peak RSS in KiB of one run under /usr/bin/time, or None without it."""
    if not os.access(GNU_TIME, os.X_OK):
        return None
    out = err_path + ".rss"
    with open(err_path, "wb") as err:
        subprocess.run([GNU_TIME, "-f", "%M", "-o", out] + cmd, cwd=cwd,
                       stdout=subprocess.DEVNULL, stderr=err)
    try:
        with open(out) as f:
            return int(f.read().split()[-1])
    except (OSError, ValueError, IndexError):
        return None


def fresh_copy(master, run_dir):
    if os.path.isdir(run_dir):
        shutil.rmtree(run_dir)
    os.makedirs(run_dir)
    for f in FILES:
        shutil.copyfile(os.path.join(master, f), os.path.join(run_dir, f))
    # Flush the copy now, so that its write-back does not land inside the
    # timed run's fsync.
    os.sync()


def generate(shape, master):
    cmd = [sys.executable, os.path.join(HERE, "gen_model.py"), master, NAME, "-q",
           "--vertices", str(shape["vertices"]), "--records", str(shape["records"]),
           "--xpr-size", shape["xpr"], "--cat-size", shape["cat"], "--seed", str(shape["seed"])]
    if not shape["heading"]:
        cmd.append("--no-heading")
    if shape.get("any_size"):
        cmd.append("--any-size")
    adversarial = shape.get("adversarial")
    if adversarial and adversarial.get("origin"):
        cmd += ["--origin", adversarial["origin"]]
    start = time.perf_counter()
    subprocess.run(cmd, check=True)
    with open(os.path.join(master, NAME + ".json")) as f:
        manifest = json.load(f)
    if adversarial:
        make_adversarial(adversarial, manifest, master, shape["seed"])
    return manifest, time.perf_counter() - start


def make_adversarial(shape, manifest, master, seed):
    """Rewrites a generated model's CAT image and CAT words into a worst case."""
    rng = random.Random(seed)
    lst_path = os.path.join(master, NAME + ".lst")
    cat_path = os.path.join(master, BASE + ".cat")
    with open(lst_path) as f:
        lines = f.read().splitlines()
    size = manifest["cat_size"]
    original = [bytes.fromhex(h) for h in manifest["original"]]
    moved = set(manifest["moved"])
    if shape.get("identical"):
        # The origin is grid vertex 0; its record is the one with zero words.
        origin = next(l for l in lines if l.split()[2::2] == ["00000000"] * 3)
        fields = origin.split()
        slots = [off for off, _ in manifest["records_at"]]
        while len(lines) < shape.get("records", 4095):
            fields[0] = "%X" % rng.choice(slots)
            lines.append(" ".join(fields))
    if shape["fill"] == "zeros":
        cat = bytes(size)
    elif shape["fill"] == "repeat":
        pick = sorted(k for k in range(len(original)) if (k in moved) == shape["moved"])[0]
        cat = (original[pick] * (size // 12 + 1))[:size]
    else:
        units = [original[rng.randrange(len(original))] for _ in range(1 << 16)]
        block = b"".join(units)
        cat = (block * (size // len(block) + 1))[:size]
    with open(cat_path, "wb") as f:
        f.write(cat)
    with open(lst_path, "w") as f:
        f.write("\n".join(lines) + "\n")


def masked(data, spans):
    b = bytearray(data)
    for pos in spans:
        b[pos:pos + 12] = bytes(12)
    return b


def image_outcome(manifest, master, run_dir):
    """What a -c run left in the images: how many places of moved vertices
    now hold the modified vertex, and whether every other byte is as before."""
    moved = set(manifest["moved"])
    org = [bytes.fromhex(h) for h in manifest["original"]]
    mod = [bytes.fromhex(h) for h in manifest["modified"]]
    out = {}

    def read(d, f):
        with open(os.path.join(d, f), "rb") as fh:
            return fh.read()

    xpr_new, xpr_old = read(run_dir, BASE + ".xpr"), read(master, BASE + ".xpr")
    slots = [(off, k) for off, k in manifest["records_at"] if k in moved]
    out["xpr"] = (sum(1 for off, k in slots if xpr_new[off:off + 12] == mod[k]), len(slots))
    out["xpr_rest"] = (len(xpr_new) == len(xpr_old) and
                       masked(xpr_new, [o for o, _ in manifest["records_at"]]) ==
                       masked(xpr_old, [o for o, _ in manifest["records_at"]]))
    del xpr_new, xpr_old

    cat_new, cat_old = read(run_dir, BASE + ".cat"), read(master, BASE + ".cat")
    plain = [(p, k) for p, k, kind in manifest["occurrences"] if kind != "overlap" and k in moved]
    overlap = [(p, k) for p, k, kind in manifest["occurrences"] if kind == "overlap" and k in moved]
    out["cat"] = (sum(1 for p, k in plain if cat_new[p:p + 12] == mod[k]), len(plain))
    out["cat_overlap"] = (sum(1 for p, k in overlap if cat_new[p:p + 12] == mod[k]), len(overlap))
    out["cat_untouched"] = sum(1 for p, k in plain if cat_new[p:p + 12] == org[k])
    spans = [p for p, _, _ in manifest["occurrences"]]
    out["cat_rest"] = len(cat_new) == len(cat_old) and masked(cat_new, spans) == masked(cat_old, spans)
    return out


def fmt_ms(s):
    return "%.1f" % (s * 1000.0)


def fmt_mib(kib):
    return "%.1f" % (kib / 1024.0)


def bench_workload(key, shape, args, work, vxmend, floor, pfloor):
    master = os.path.join(work, key, "model")
    run_dir = os.path.join(work, key, "run")
    err_path = os.path.join(work, key, "stderr.txt")
    manifest, gen_time = generate(shape, master)
    kinds = {}
    for _, _, kind in manifest["occurrences"]:
        kinds[kind] = kinds.get(kind, 0) + 1
    print()
    print("== Workload %s: %d vertices (%d moved), %d faces, %d records%s, XPR %.2f MiB, "
          "CAT %.2f MiB, %d CAT occurrences (%s); %d run%s"
          % (key, manifest["vertices"], len(manifest["moved"]), manifest["faces"],
             manifest["records"], " + heading" if manifest["heading"] else "",
             manifest["xpr_size"] / MIB, manifest["cat_size"] / MIB, len(manifest["occurrences"]),
             ", ".join("%s %d" % kv for kv in sorted(kinds.items())), args.runs,
             "" if args.runs == 1 else "s"))
    if shape.get("adversarial"):
        print("   worst case of the CAT stage: %s; timed against workload %s"
              % (shape["adversarial"]["what"], shape["ordinary"]))
    print("   generated in %.2f s" % gen_time)
    ok = True
    if args.check == "all" or (args.check == "small" and key == "C"):
        res = subprocess.run([sys.executable, os.path.join(HERE, "check_model.py"), master, NAME],
                             capture_output=True, text=True)
        last = res.stdout.strip().splitlines()[-1:] or ["(no output)"]
        print("   model check: %s" % last[0])
        if res.returncode != 0:
            print(res.stdout, end="")
            ok = False

    size_opt = ["-m"] if shape.get("any_size") else []
    pin = ["taskset", "-c", args.pin] if args.pin else []
    tool_c = pin + [vxmend] + size_opt + ["-c", NAME]
    tool_i = pin + [vxmend] + size_opt + ["-i", NAME]
    floor_c = pin + [floor, "c", NAME]
    floor_i = pin + [floor, "i", NAME]
    pfloor_c = pin + [pfloor, "c", NAME]
    pfloor_i = pin + [pfloor, "i", NAME]
    results = {"tool_c": [], "floor_c": [], "tool_i": [], "floor_i": [], "pfloor_c": [],
               "pfloor_i": [], "before_c": [], "before_i": []}
    codes = {"tool_c": set(), "tool_i": set(), "before_c": set(), "before_i": set()}
    outcome = None
    i_wrote = False
    for r in range(args.runs):
        # Alternate which goes first, so neither always meets the warmer cache.
        pair_c = [("tool_c", tool_c), ("floor_c", floor_c), ("pfloor_c", pfloor_c)]
        pair_i = [("tool_i", tool_i), ("floor_i", floor_i), ("pfloor_i", pfloor_i)]
        if args.vs:
            pair_c.append(("before_c", pin + [args.vs] + size_opt + ["-c", NAME]))
            pair_i.append(("before_i", pin + [args.vs] + size_opt + ["-i", NAME]))
        turn = r % len(pair_c)
        pair_c = pair_c[turn:] + pair_c[:turn]
        pair_i = pair_i[turn:] + pair_i[:turn]
        for label, cmd in pair_c:
            fresh_copy(master, run_dir)
            wall, rss, rc = run_child(cmd, run_dir, err_path)
            results[label].append((wall, rss))
            if label == "before_c":
                codes[label].add(rc)
            elif label == "tool_c":
                codes[label].add(rc)
                if rc != 0:
                    with open(err_path, errors="replace") as f:
                        print("   vxmend -c exited %d: %s" % (rc, f.read().strip()[:300]))
                if outcome is None and not shape.get("adversarial"):
                    outcome = image_outcome(manifest, master, run_dir)
            elif rc != 0:
                sys.exit("io_floor failed (%d) in %s" % (rc, run_dir))
        fresh_copy(master, run_dir)
        before = [os.stat(os.path.join(run_dir, f)).st_mtime_ns for f in FILES]
        for label, cmd in pair_i:
            wall, rss, rc = run_child(cmd, run_dir, err_path)
            results[label].append((wall, rss))
            if label == "before_i":
                codes[label].add(rc)
            elif label == "tool_i":
                codes[label].add(rc)
                if rc != 0:
                    with open(err_path, errors="replace") as f:
                        print("   vxmend -i exited %d: %s" % (rc, f.read().strip()[:300]))
                after = [os.stat(os.path.join(run_dir, f)).st_mtime_ns for f in FILES]
                i_wrote = i_wrote or after != before
            elif rc != 0:
                sys.exit("io_floor failed (%d) in %s" % (rc, run_dir))

    # Peak memory: one untimed run of each command, each on a fresh copy.
    rss = {}
    for label, cmd in (("tool_c", tool_c), ("floor_c", floor_c), ("tool_i", tool_i),
                       ("floor_i", floor_i)):
        fresh_copy(master, run_dir)
        kib = peak_rss(cmd, run_dir, err_path)
        rss[label] = kib if kib is not None else max(m for _, m in results[label])
    rss_note = "" if os.access(GNU_TIME, os.X_OK) else " (wait4, launcher included)"

    medians = {}
    head = ("   %-15s %10s %9s %9s %10s %8s %10s %7s %13s %14s %6s"
            % ("", "median ms", "min ms", "max ms", "floor ms", "x floor", "par floor",
               "x par", "peak RSS MiB", "floor RSS MiB", "exit"))
    print(head)
    for mode in ("c", "i"):
        tool = results["tool_" + mode]
        flo = results["floor_" + mode]
        t_med = statistics.median(w for w, _ in tool)
        f_med = statistics.median(w for w, _ in flo)
        p_med = statistics.median(w for w, _ in results["pfloor_" + mode])
        medians[mode] = t_med
        print("   %-15s %10s %9s %9s %10s %8s %10s %7s %13s %14s %6s"
              % ("vxmend " + " ".join(size_opt + ["-" + mode]), fmt_ms(t_med),
                 fmt_ms(min(w for w, _ in tool)), fmt_ms(max(w for w, _ in tool)), fmt_ms(f_med),
                 "%.2f" % (t_med / f_med) if f_med > 0 else "-", fmt_ms(p_med),
                 "%.2f" % (t_med / p_med) if p_med > 0 else "-",
                 fmt_mib(rss["tool_" + mode]), fmt_mib(rss["floor_" + mode]),
                 ",".join(str(c) for c in sorted(codes["tool_" + mode]))))
    if args.vs:
        # The median of each run's ratio to the run beside it, and the ratio
        # of the medians: the first holds up better when the machine's speed
        # drifts, the second is the one to quote.
        for mode in ("c", "i"):
            mine = [w for w, _ in results["tool_" + mode]]
            theirs = [w for w, _ in results["before_" + mode]]
            ratio = statistics.median(mine) / statistics.median(theirs)
            paired = statistics.median(a / b for a, b in zip(mine, theirs))
            print("   against %s: -%s %s ms, now %s ms: ratio of medians %.3f, median of "
                  "paired ratios %.3f, exit %s"
                  % (args.vs, mode, fmt_ms(statistics.median(theirs)), fmt_ms(statistics.median(mine)),
                     ratio, paired, ",".join(str(c) for c in sorted(codes["before_" + mode]))))
            medians["x before " + mode] = ratio
    if shape.get("any_size"):
        budget = (manifest["cat_size"] + manifest["xpr_size"]) / MIB + 768
        worst = max(rss["tool_c"], rss["tool_i"]) / 1024.0
        print("   peak RSS %.1f MiB against CAT + XPR + 768 MiB = %.1f MiB: %s"
              % (worst, budget, "within" if worst <= budget else "OVER"))
    if rss_note:
        print("   peak RSS%s" % rss_note)
    if outcome:
        print("   after -c: XPR %d/%d slots of moved vertices rewritten, other bytes %s; "
              "CAT %d/%d occurrences of moved vertices rewritten (%d left as they were), "
              "overlapping %d/%d, other bytes %s"
              % (outcome["xpr"][0], outcome["xpr"][1],
                 "unchanged" if outcome["xpr_rest"] else "CHANGED",
                 outcome["cat"][0], outcome["cat"][1], outcome["cat_untouched"],
                 outcome["cat_overlap"][0], outcome["cat_overlap"][1],
                 "unchanged" if outcome["cat_rest"] else "CHANGED"))
    if i_wrote:
        print("   WARNING: vxmend -i changed a file of the model")
        ok = False
    if codes["tool_c"] != {0} or codes["tool_i"] != {0}:
        ok = False
    return ok, medians


def growth_table(args, work, vxmend, pfloor):
    """vxmend -m -i and -m -c per vertex, from the plain limit to a million."""
    print()
    print("== Growth: vxmend -m on models of n vertices and n records, CAT 32 MiB or 96 bytes a "
          "vertex where that is more (rounded up to a power of two), %d run%s each (median), "
          "against the parallel floor" % (args.runs, "" if args.runs == 1 else "s"))
    print("   %9s %8s %10s %10s %8s %10s %10s %8s" % ("vertices", "CAT MiB", "-i ms", "us/vertex",
                                                      "x par", "-c ms", "us/vertex", "x par"))
    ok = True
    for n in GROWTH_VERTICES:
        xpr = max(4 * MIB, 1 << (0x40 + 12 * n).bit_length())
        cat = max(GROWTH_CAT, 1 << (96 * n - 1).bit_length())
        shape = dict(vertices=n, records=n, heading=False, xpr=str(xpr), cat=str(cat),
                     seed=23, any_size=True)
        master = os.path.join(work, "growth", "model")
        run_dir = os.path.join(work, "growth", "run")
        err_path = os.path.join(work, "growth", "stderr.txt")
        if os.path.isdir(master):
            shutil.rmtree(master)
        generate(shape, master)
        times = {"i": [], "c": [], "pi": [], "pc": []}
        for r in range(args.runs):
            order = [("i", [vxmend, "-m", "-i", NAME]), ("pi", [pfloor, "i", NAME]),
                     ("c", [vxmend, "-m", "-c", NAME]), ("pc", [pfloor, "c", NAME])]
            if r % 2:
                order = [order[1], order[0], order[3], order[2]]
            for label, cmd in order:
                fresh_copy(master, run_dir)
                wall, _, rc = run_child(cmd, run_dir, err_path)
                if rc != 0:
                    print("   %s exited %d" % (" ".join(cmd[1:]), rc))
                    ok = False
                times[label].append(wall)
        med = {k: statistics.median(v) for k, v in times.items()}
        print("   %9d %8d %10s %10.3f %8.2f %10s %10.3f %8.2f"
              % (n, cat // MIB, fmt_ms(med["i"]), med["i"] * 1e6 / n, med["i"] / med["pi"], fmt_ms(med["c"]),
                 med["c"] * 1e6 / n, med["c"] / med["pc"]))
    shutil.rmtree(os.path.join(work, "growth"), ignore_errors=True)
    return ok


def print_worst_cases(keys, medians):
    """Each worst case's times as a share of its ordinary workload's -c time."""
    rows = [k for k in keys if WORKLOADS[k].get("adversarial")]
    if not rows:
        return
    print()
    print("== Worst cases of the CAT stage against the ordinary workload's -c time "
          "(same CAT size, same run)")
    print("   %-8s %-58s %10s %10s %8s %8s" % ("", "", "-c ms", "-i ms", "-c x", "-i x"))
    for k in rows:
        base = medians.get(WORKLOADS[k]["ordinary"])
        mine = medians[k]
        ratio = lambda m: "%.2f" % (mine[m] / base["c"]) if base else "-"
        print("   %-8s %-58s %10s %10s %8s %8s"
              % (k, WORKLOADS[k]["adversarial"]["what"][:58], fmt_ms(mine["c"]),
                 fmt_ms(mine["i"]), ratio("c"), ratio("i")))
    if any(WORKLOADS[k]["ordinary"] not in medians for k in rows):
        print("   (- : the ordinary workload of that size was not run)")


def describe_machine(vxmend, work):
    try:
        fs = subprocess.run(["stat", "-f", "-c", "%T", work], capture_output=True,
                            text=True).stdout.strip()
    except OSError:
        fs = "?"
    try:
        rev = subprocess.run(["git", "-C", HERE, "describe", "--always", "--dirty"],
                             capture_output=True, text=True).stdout.strip()
    except OSError:
        rev = ""
    print("vxmend %s (%s); %s %s, %d CPUs; work dir %s (%s)"
          % (vxmend, rev or "no git", platform.system(), platform.release(),
             os.cpu_count() or 0, work, fs or "?"))
    print("Times are wall clock with the model in the page cache; the floor reads the same "
          "inputs and, for -c, writes both images with fsync and rename.")


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--vxmend", required=True, help="the vxmend binary")
    p.add_argument("--floor", required=True, help="the io_floor binary")
    p.add_argument("--parallel-floor", required=True, help="the io_floor_parallel binary")
    p.add_argument("--growth", action="store_true",
                   help="also the growth table: vxmend -m from 4095 to 1,000,000 vertices")
    p.add_argument("--runs", type=int, default=None, help="timed runs per command (default 5)")
    p.add_argument("--workloads", default="A,B,C,worst",
                   help="comma-separated, from %s; worst: all the worst cases"
                   % ", ".join(WORKLOADS))
    p.add_argument("--smoke", action="store_true", help="workload C only, one run")
    p.add_argument("--check", choices=("small", "all", "none"), default="small",
                   help="check generated models with check_model.py (default: C only)")
    p.add_argument("--work-dir", help="where the models go (default: a new temporary directory)")
    p.add_argument("--keep", action="store_true", help="keep the generated models")
    p.add_argument("--vs", help="another vxmend binary (the one before a change), timed in the "
                   "same interleaved runs; each workload then shows the ratios of the two")
    p.add_argument("--pin", help="processors for every timed command, as taskset -c takes them "
                   "(for example 0: one core)")
    args = p.parse_args(argv)
    if args.smoke:
        args.workloads = "C"
        if args.runs is None:
            args.runs = 1
    if args.runs is None:
        args.runs = 5
    keys = []
    for k in (k.strip().upper() for k in args.workloads.split(",") if k.strip()):
        if k == "WORST":
            keys += [w for w in WORKLOADS if WORKLOADS[w].get("adversarial")]
        else:
            keys.append(k)
    for k in keys:
        if k not in WORKLOADS:
            p.error("unknown workload %r" % k)
    if args.runs < 1:
        p.error("--runs must be 1 or more")
    vxmend = os.path.abspath(args.vxmend)
    if args.vs:
        args.vs = os.path.abspath(args.vs)
        if not os.access(args.vs, os.X_OK):
            p.error("--vs: %s is not an executable" % args.vs)
    if args.pin and not shutil.which("taskset"):
        p.error("--pin needs taskset (util-linux)")
    floor = os.path.abspath(args.floor)
    pfloor = os.path.abspath(args.parallel_floor)

    if args.work_dir:
        os.makedirs(args.work_dir, exist_ok=True)
        work = tempfile.mkdtemp(prefix="vxmend-bench-", dir=args.work_dir)
    else:
        work = tempfile.mkdtemp(prefix="vxmend-bench-")
    ok = True
    medians = {}
    try:
        describe_machine(vxmend, work)
        for k in keys:
            done, medians[k] = bench_workload(k, WORKLOADS[k], args, work, vxmend, floor, pfloor)
            ok = done and ok
            # A model of 256 MiB is not kept longer than its runs.
            shutil.rmtree(os.path.join(work, k), ignore_errors=True) if not args.keep else None
        print_worst_cases(keys, medians)
        if args.vs:
            print()
            print("== Against %s (ratio of medians, same runs)%s"
                  % (args.vs, ", on processors " + args.pin if args.pin else ""))
            print("   %-8s %8s %8s" % ("", "-c", "-i"))
            for k in keys:
                print("   %-8s %8.3f %8.3f" % (k, medians[k]["x before c"], medians[k]["x before i"]))
        if args.growth:
            ok = growth_table(args, work, vxmend, pfloor) and ok
    finally:
        if args.keep:
            print("\nmodels kept in %s" % work)
        else:
            shutil.rmtree(work, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
