"""Benchmarks of korvane.vsk against VskReader and the file-read floor.

On the wide and the pulse-heavy file of vsk_files, in one process, with the
garbage collector on: interleaved passes, median of the repeats. The floor is
reading the file's bytes (floor.read_bytes: 1 MiB reads into one buffer).
"""

import gc
import os
import random
import statistics
import subprocess
import sys
import threading
import time

import numpy as np

import floor
import korvane.vsk as vsk
import timing
import vsk_files
from korvane.brevik import VskReader


def passes(fns, repeats):
    """Median seconds of one call of each callable, interleaved; the garbage
    collector on unless the run was asked to time without it."""
    names = list(fns)
    samples = {n: [] for n in names}
    enabled = gc.isenabled()
    if getattr(timing, "GC_ON", True):
        gc.enable()
    else:
        gc.disable()
    for rep in range(repeats):
        shift = rep % len(names)
        for name in names[shift:] + names[:shift]:
            t0 = time.perf_counter()
            fns[name]()
            samples[name].append(time.perf_counter() - t0)
    if enabled:
        gc.enable()
    else:
        gc.disable()
    return {n: statistics.median(s) for n, s in samples.items()}


def vskreader_pass(path):
    n = 0
    with VskReader(path) as r:
        for _ in r:
            n += 1
    return n


def open_pulses(path, threads):
    """A new file object's pulses(): the events are indexed by the call."""
    with vsk.open(path) as f:
        return f.pulses(threads=threads)


def fresh_floor(path, nbytes):
    """The file read, plus an output of nbytes in new memory with every page
    written once: what any call returning the file's pulses as new arrays
    must at least do."""
    floor.read_bytes(path)
    out = np.empty(nbytes, np.uint8)
    out[::4096] = 1
    return out


def index_pass(path):
    with vsk.open(path, index=True) as f:
        return len(f)


def _fmt(seconds):
    return "%.1f ms" % (seconds * 1e3) if seconds >= 1e-3 else "%.1f µs" % (seconds * 1e6)


def _verdict(ok):
    return "yes" if ok else "**no**"


def file_rows(path, layout, nevents, repeats):
    """Rows (case, korvane, baseline name, baseline, ratio, target, met) for one file."""
    rows = []
    f = vsk.open(path, index=True)
    assert len(f) == nevents
    size = os.path.getsize(path)
    whole = f.pulses(threads=1)
    out_bytes = sum(
        getattr(whole, c).nbytes
        for c in ("event", "channel", "first", "length", "offset", "samples")
    )
    del whole

    t = passes(
        {
            "index": lambda: index_pass(path),
            "floor": lambda: floor.read_bytes(path),
            "reader": lambda: vskreader_pass(path),
        },
        repeats,
    )
    rows.append(
        (
            "open + index scan",
            t["index"],
            "file read",
            t["floor"],
            t["index"] / t["floor"],
            "≤ 2 × floor",
            t["index"] <= 2 * t["floor"],
        )
    )

    t.update(
        passes(
            {
                "pulses": lambda: f.pulses(threads=1),
                "pulses2": lambda: f.pulses(threads=2),
                "open1": lambda: open_pulses(path, 1),
                "open2": lambda: open_pulses(path, 2),
                "open": lambda: open_pulses(path, None),
                "fresh": lambda: fresh_floor(path, out_bytes),
                "iter": lambda: sum(p.npulses for p in f.iterate(form="pulses", threads=1)),
                "values": lambda: f.pulses(threads=1).values,
                "iter2": lambda: sum(p.npulses for p in f.iterate(form="pulses", threads=2)),
            },
            repeats,
        )
    )
    target = 10 if layout is vsk_files.WIDE else 3
    for key, case in (("open", "default threads"), ("open2", "2 threads"), ("open1", "1 thread")):
        speed = t["reader"] / t[key]
        rows.append(
            (
                "open + pulses(), whole file, %s" % case,
                t[key],
                "VskReader",
                t["reader"],
                speed,
                "≥ %d × VskReader events/s" % target,
                speed >= target,
            )
        )
    rows.append(
        (
            "open + pulses(), whole file, 1 thread",
            t["open1"],
            "file read",
            t["floor"],
            t["open1"] / t["floor"],
            "≤ 2 × floor",
            t["open1"] <= 2 * t["floor"],
        )
    )
    rows.append(
        (
            "open + pulses(), whole file, 1 thread",
            t["open1"],
            "file read + new output",
            t["fresh"],
            t["open1"] / t["fresh"],
            "≤ 2 × floor",
            t["open1"] <= 2 * t["fresh"],
        )
    )
    rows.append(
        (
            "pulses(), whole file, indexed, 1 thread",
            t["pulses"],
            "VskReader",
            t["reader"],
            t["reader"] / t["pulses"],
            "",
            True,
        )
    )
    rows.append(
        (
            'iterate(form="pulses"), default batches, 1 thread',
            t["iter"],
            "file read",
            t["floor"],
            t["iter"] / t["floor"],
            "",
            True,
        )
    )
    two = t["pulses"] / t["pulses2"]
    rows.append(
        (
            "pulses(), whole file, 2 threads",
            t["pulses2"],
            "1 thread",
            t["pulses"],
            two,
            "≥ 1.7 × one thread",
            two >= 1.7,
        )
    )
    rows.append(
        (
            'iterate(form="pulses"), default batches, 2 threads',
            t["iter2"],
            "1 thread",
            t["iter"],
            t["iter"] / t["iter2"],
            "",
            True,
        )
    )
    rows.append(
        (
            "pulses(), whole file, then .values",
            t["values"],
            "VskReader",
            t["reader"],
            t["reader"] / t["values"],
            "",
            True,
        )
    )

    # Two Python threads, each iterating over half of the file: the lock is
    # released while the core decodes.
    half = nevents // 2

    def halves(parts):
        def one(a, b):
            return sum(p.npulses for p in f.iterate(form="pulses", start=a, stop=b, threads=1))

        if parts == 1:
            one(0, nevents)
            return
        workers = [threading.Thread(target=one, args=r) for r in ((0, half), (half, nevents))]
        for w in workers:
            w.start()
        for w in workers:
            w.join()

    t.update(passes({"py1": lambda: halves(1), "py2": lambda: halves(2)}, repeats))
    rows.append(
        (
            'iterate(form="pulses"), two Python threads on halves',
            t["py2"],
            "one thread",
            t["py1"],
            t["py1"] / t["py2"],
            "",
            True,
        )
    )

    t.update(
        passes({"waves": lambda: sum(len(w) for w in f.iterate(form="waves", threads=1))}, repeats)
    )
    rows.append(
        (
            'iterate(form="waves"), default step %d' % f.default_step_size("waves"),
            t["waves"],
            "VskReader",
            t["reader"],
            t["waves"] / t["reader"],
            "≤ 1 × VskReader per event",
            t["waves"] <= t["reader"],
        )
    )

    # One event at a time: random against sequential indices.
    n = min(nevents, 2000)
    rnd = random.Random(1)
    order = [rnd.randrange(nevents) for _ in range(n)]

    def at(indices):
        for i in indices:
            f[i]

    t.update(passes({"random": lambda: at(order), "seq": lambda: at(range(n))}, repeats))
    rows.append(
        (
            "f[i], random i (per event)",
            t["random"] / n,
            "f[i], sequential i",
            t["seq"] / n,
            t["random"] / t["seq"],
            "≤ 2 × sequential",
            t["random"] <= 2 * t["seq"],
        )
    )
    rows.append(
        (
            "f[i], random i (per event)",
            t["random"] / n,
            "VskReader per event",
            t["reader"] / nevents,
            t["random"] / n / (t["reader"] / nevents),
            "",
            True,
        )
    )
    f.close()
    return rows, size


_PEAK = """
import sys
import korvane.vsk as vsk
form = sys.argv[2]
with vsk.open(sys.argv[1]) as f:
    for batch in f.iterate(form=form):
        pass
with open("/proc/self/status") as s:
    print([line.split()[1] for line in s if line.startswith("VmHWM:")][0])
"""


def peak_kib(path, form):
    import korvane

    root = os.path.dirname(os.path.dirname(os.path.abspath(korvane.__file__)))
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([root] + [p for p in [env.get("PYTHONPATH")] if p])
    out = subprocess.run(
        [sys.executable, "-c", _PEAK, path, form],
        capture_output=True,
        text=True,
        env=env,
        check=True,
        timeout=600,
        cwd=os.path.dirname(os.path.abspath(path)),
    )
    return int(out.stdout.split()[-1])


def run(tmp, scale, repeats):
    """Print the korvane.vsk section of the benchmark report."""
    print("## korvane.vsk: indexed reading\n")
    print(
        "Baselines measured in the same run: VskReader (a full pass), and the file-read "
        "floor (reading the file's bytes in 1 MiB pieces). Ratios are korvane.vsk time ÷ "
        "baseline time, except the rows against VskReader for pulses (speed-up in events/s: "
        "VskReader time ÷ korvane.vsk time) and the 2-thread rows (1-thread time ÷ 2-thread "
        "time). Garbage collector on.\n"
    )
    for layout in (vsk_files.WIDE, vsk_files.PULSE_HEAVY):
        path = os.path.join(tmp, "vsk-" + layout.name + ".vsk")
        nevents = vsk_files.write(layout, path, max(1, round(layout.nevents * scale)))
        rows, size = file_rows(path, layout, nevents, repeats)
        print(
            "### %s file (%d events, %.0f MB, %d channels × %d samples)\n"
            % (layout.name, nevents, size / 1e6, len(layout.channels), layout.nsamples)
        )
        print("| case | korvane.vsk | baseline | baseline time | ratio | target | met |")
        print("|---|---:|---|---:|---:|---|:-:|")
        for case, t, base, tb, ratio, target, met in rows:
            print(
                "| %s | %s | %s | %s | %.2f | %s | %s |"
                % (case, _fmt(t), base, _fmt(tb), ratio, target, _verdict(met) if target else "")
            )
        print()
        sys.stdout.flush()
        os.remove(path)

    layout = vsk_files.WIDE
    nlong = max(20, round(layout.nevents * scale))
    nshort = nlong // 10
    long_path = os.path.join(tmp, "vsk-long.vsk")
    short_path = os.path.join(tmp, "vsk-short.vsk")
    vsk_files.write(layout, long_path, nlong, short_path, nshort)
    for form in ("pulses", "waves"):
        short, long_ = peak_kib(short_path, form), peak_kib(long_path, form)
        print(
            "peak RSS iterating form=%r: %d events %.1f MiB, %d events (10 × longer) %.1f MiB, "
            "ratio %.3f (target ≤ 1.10: %s)"
            % (
                form,
                nshort,
                short / 1024,
                nlong,
                long_ / 1024,
                long_ / short,
                _verdict(long_ / short <= 1.10),
            )
        )
    print()
    os.remove(long_path)
    os.remove(short_path)
