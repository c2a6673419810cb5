"""Benchmarks of korvane.edges against reading the pulses, numpy and numba.

    python bench/edges_bench.py [--quick]
    python bench/run.py --only edges

On the pulse-heavy and the wide layout of vsk_files, with pulse-shaped
samples (one peak per stored pulse over baseline noise, so that every
discriminator finds one edge per pulse, as on a detector's data). Every
figure is a ratio of two times measured in this run, interleaved, median of
the repeats, with the garbage collector on (unless the run is asked to time
without it); one thread unless the figure says otherwise.
"""

import argparse
import hashlib
import os
import sys
import tempfile
import threading

import numpy as np

import growth
import korvane.vsk as vsk
import timing
import vsk_files
from korvane import _reference
from korvane import edges as kedges

try:
    import edges_numba
except ImportError:  # numba not installed
    edges_numba = None

# The discriminators timed, with their parameters (calibrated units, samples).
METHODS = {
    "fraction": {"method": "fraction", "fraction": 0.3},
    "cfd": {"method": "cfd", "fraction": 0.3, "delay": 2, "threshold": 20.0},
}

# The pulses: a Gaussian peak of SIGMA samples, its centre PEAK_AT + [0, 4)
# samples into the stored pulse, a height of HEIGHT + Gamma(3, 60) calibrated
# units (at most HEIGHT_CAP), over baseline noise of ±NOISE raw counts.
SIGMA = 2.0
PEAK_AT = 8.0
HEIGHT = 40.0
HEIGHT_CAP = 1500.0
NOISE = 4
SHAPE_SAMPLES = 24  # the shortest pulse of the layouts holds the whole peak


def shape_samples(layout, events, seed=11):
    """Replace the samples of events by pulse-shaped ones, in place."""
    rng = np.random.default_rng(seed)
    k = len(layout.channels)
    nevents = events.counts.shape[0]
    cal = vsk_files.CALIBRATION[:k]
    gain = np.array([c["gain"] for c in cal])
    base = np.array([c["baseline"] for c in cal], dtype=np.int16)
    chan = np.repeat(np.tile(np.arange(k), nevents), events.counts.ravel())
    length = events.length.astype(np.int64)
    if len(length) and length.min() < SHAPE_SAMPLES:
        raise ValueError("pulses shorter than the peak's %d samples" % SHAPE_SAMPLES)
    offset = np.cumsum(length) - length
    samples = rng.integers(-NOISE, NOISE + 1, size=int(length.sum()), dtype=np.int16)
    samples += np.repeat(base[chan], length)
    height = np.minimum(HEIGHT + rng.gamma(3.0, 60.0, len(length)), HEIGHT_CAP) / gain[chan]
    centre = PEAK_AT + 4.0 * rng.random(len(length))
    for w in range(SHAPE_SAMPLES):
        peak = height * np.exp(-0.5 * ((w - centre) / SIGMA) ** 2)
        samples[offset + w] += np.rint(peak).astype(np.int16)
    events.samples = samples


def write_shaped(layout, path, nevents, short_path=None, short_events=None):
    """Write a file of layout with pulse-shaped samples (and, with short_path,
    one of its first short_events events); returns the number of events."""
    events = vsk_files.make_events(layout, nevents)
    shape_samples(layout, events)
    head = vsk_files.header_bytes(layout)
    body, event_start = vsk_files.event_bytes(events)
    vsk_files.check_against_writer(layout, events, head, body, event_start, min(3, nevents))
    with open(path, "wb") as f:
        f.write(head)
        body.tofile(f)
    if short_path is not None:
        end = int(event_start[short_events]) if short_events < nevents else len(body)
        with open(short_path, "wb") as f:
            f.write(head)
            body[:end].tofile(f)
    return nevents


# ---- agreement of the baselines -------------------------------------------------


def check_fraction(p, got):
    """The numba "fraction" kernel gives find's edges, to 1e-9."""
    want = kedges.find(p, **METHODS["fraction"], threads=1)
    for name in ("event", "channel", "pulse"):
        if not np.array_equal(got[name], getattr(want, name)):
            raise AssertionError("numba fraction kernel and find disagree on %r" % name)
    for name in ("time", "amplitude", "integral"):
        a, b = got[name], getattr(want, name)
        if len(a) and np.max(np.abs(a - b) / np.maximum(1.0, np.abs(b))) > 1e-9:
            raise AssertionError("numba fraction kernel and find disagree on %r" % name)


def check_cfd(p, got):
    """The share of find's "cfd" edges that the per-pulse numba CFD finds too,
    at the same time to 1e-9 (it takes each stored pulse alone, so it may
    differ where pulses touch)."""
    want = kedges.find(p, **METHODS["cfd"], threads=1)
    if len(want) == 0:
        return 1.0

    def keys(pulse):
        # An edge is known by its pulse and its rank among the pulse's edges.
        pulse = np.asarray(pulse, dtype=np.int64)
        return pulse * (1 << 20) + np.arange(len(pulse)) - np.searchsorted(pulse, pulse)

    _, mine, theirs = np.intersect1d(keys(got["pulse"]), keys(want.pulse), return_indices=True)
    a, b = got["time"][mine], want.time[theirs]
    share = np.count_nonzero(np.abs(a - b) <= 1e-9 * np.maximum(1.0, np.abs(b))) / len(want)
    if share < 0.99:
        raise AssertionError("the numba CFD finds only %.1f %% of find's edges" % (100 * share))
    return float(share)


# ---- timings --------------------------------------------------------------------


def fmt(seconds):
    if seconds >= 1.0:
        return "%.2f s" % seconds
    if seconds >= 1e-3:
        return "%.1f ms" % (seconds * 1e3)
    return "%.1f µs" % (seconds * 1e6)


def _met(ok):
    return "yes" if ok else "**no**"


def per_sample(seconds, nsamples):
    return "%s (%.2f ns/sample)" % (fmt(seconds), seconds / max(nsamples, 1) * 1e9)


def file_rows(path, part_events, repeats, target):
    """The figures of one file: rows (figure, korvane, baseline, baseline time,
    ratio, target, met), and a dict of the file's (pulses, samples) and the
    share of find's cfd edges the numba CFD reproduces."""
    rows = []
    raw = {}
    f = vsk.open(path, index=True)
    whole = f.pulses(threads=1)
    nsamples_all = len(whole.samples)
    raw["file"] = (whole.npulses, nsamples_all)

    fns = {"pulses": lambda: f.pulses(threads=1)}
    for m, opts in METHODS.items():
        fns[m] = lambda opts=opts: f.edges(**opts, threads=1)
        fns[m + "2"] = lambda opts=opts: f.edges(**opts, threads=2)
    t = timing.compare_passes(fns, repeats)
    for m in METHODS:
        ratio = t[m] / t["pulses"]
        rows.append(
            (
                'VskFile.edges(method="%s"), whole file' % m,
                per_sample(t[m], nsamples_all),
                "VskFile.pulses()",
                per_sample(t["pulses"], nsamples_all),
                "%.2f" % ratio,
                "≤ 2 × pulses()",
                ratio <= 2,
            )
        )
    for m in METHODS:
        two = t[m] / t[m + "2"]
        rows.append(
            (
                'VskFile.edges(method="%s"), whole file, 2 threads' % m,
                fmt(t[m + "2"]),
                "1 thread",
                fmt(t[m]),
                "%.2f × faster" % two,
                "≥ 1.7 ×",
                two >= 1.7,
            )
        )
    sys.stdout.flush()

    # find() against the numpy step and numba, on the same pulses.
    p = f.pulses(0, part_events, threads=1) if part_events < len(f) else whole
    nsamples = len(p.samples)
    values = p.values  # made once, outside the numpy step's time
    keep = p.length > 0
    offset, length, first = p.offset[keep], p.length[keep], p.first[keep]
    crossing, _ = _reference.edges_fraction_numpy(values, offset, length, first, 0.3)
    want = kedges.find(p, **METHODS["fraction"], threads=1)
    if len(want) != len(crossing) or not np.allclose(crossing, want.time, rtol=1e-9, atol=1e-9):
        raise AssertionError("the numpy step and find disagree")
    fns = {
        "find": lambda: kedges.find(p, **METHODS["fraction"], threads=1),
        "numpy": lambda: _reference.edges_fraction_numpy(values, offset, length, first, 0.3),
    }
    t = timing.compare(fns, repeats, target)
    speed = t["numpy"] / t["find"]
    rows.append(
        (
            'find(method="fraction")',
            per_sample(t["find"], nsamples),
            "numpy step over .values",
            per_sample(t["numpy"], nsamples),
            "%.1f × faster" % speed,
            "≥ 15 ×",
            speed >= 15,
        )
    )
    sys.stdout.flush()

    if edges_numba is not None:
        kernels = {
            "fraction": lambda: edges_numba.fraction(p, fraction=0.3),
            "cfd": lambda: edges_numba.cfd(p, fraction=0.3, delay=2, threshold=20.0),
        }
        check_fraction(p, kernels["fraction"]())
        share = check_cfd(p, kernels["cfd"]())
        raw["cfd share"] = share
        for m, kernel in kernels.items():
            t = timing.compare(
                {"find": lambda m=m: kedges.find(p, **METHODS[m], threads=1), "numba": kernel},
                repeats,
                target,
            )
            speed = t["numba"] / t["find"]
            rows.append(
                (
                    'find(method="%s")' % m,
                    per_sample(t["find"], nsamples),
                    "numba kernel",
                    per_sample(t["numba"], nsamples),
                    "%.2f × faster" % speed,
                    "≥ 2 ×",
                    speed >= 2,
                )
            )
        sys.stdout.flush()

    fns = {}
    for m, opts in METHODS.items():
        fns[m + "1"] = lambda opts=opts: kedges.find(whole, **opts, threads=1)
        fns[m + "2"] = lambda opts=opts: kedges.find(whole, **opts, threads=2)
    t = timing.compare_passes(fns, repeats)
    for m in METHODS:
        two = t[m + "1"] / t[m + "2"]
        rows.append(
            (
                'find(method="%s"), whole file, 2 threads' % m,
                fmt(t[m + "2"]),
                "1 thread",
                fmt(t[m + "1"]),
                "%.2f × faster" % two,
                "≥ 1.7 ×",
                two >= 1.7,
            )
        )
    two = two_core_control(repeats)
    rows.append(
        (
            "control: sha256 of 8 MiB, 4 times, on each of 2 Python threads",
            "",
            "1 thread",
            "",
            "%.2f × the throughput" % two,
            "what 2 cores give now",
            None,
        )
    )
    f.close()
    return rows, raw


def two_core_control(repeats):
    """The throughput of two Python threads against one on work that needs no
    memory traffic and releases the interpreter lock: what the machine's two
    cores give at the moment."""
    data = os.urandom(1 << 23)

    def work():
        for _ in range(4):
            hashlib.sha256(data).digest()

    def two():
        workers = [threading.Thread(target=work) for _ in range(2)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()

    t = timing.compare_passes({"one": work, "two": two}, repeats)
    return 2 * t["one"] / t["two"]


# ---- peak memory ----------------------------------------------------------------

# Finds the edges of a whole file; prints the resident size before the call,
# the bytes of the result's columns and the process's peak resident size, in
# KiB, as one word. The high-water mark of /proc is that of this program
# alone (ru_maxrss would count the parent's memory from before the exec).
_EDGES_PEAK = """
import sys
import korvane.vsk as vsk

def status(key):
    with open("/proc/self/status") as f:
        return int([line.split()[1] for line in f if line.startswith(key + ":")][0])

options = {
    "fraction": dict(method="fraction", fraction=0.3),
    "cfd": dict(method="cfd", fraction=0.3, delay=2, threshold=20.0),
}[sys.argv[2]]
with vsk.open(sys.argv[1]) as f:
    before = status("VmRSS")
    e = f.edges(**options)
    peak = status("VmHWM")
out = sum(getattr(e, c).nbytes for c in ("event", "channel", "time", "amplitude", "integral",
                                          "pulse"))
print("%d,%d,%d" % (before, out // 1024, peak))
"""


def edges_peak_kib(path, method):
    """(KiB resident before the call, KiB of the result, KiB peak) in a new process."""
    word = growth._run_child(_EDGES_PEAK, [path, method], os.path.dirname(os.path.abspath(path)))
    before, out, peak = (int(x) for x in word.split(","))
    return before, out, peak


def edges_peak(path, short_path, method):
    """(before, result, peak) in KiB of the base file, then of the 10 × longer one."""
    return edges_peak_kib(short_path, method) + edges_peak_kib(path, method)


def print_memory(memory):
    print(
        "### Peak memory of VskFile.edges() over a whole file (default threads)\n\n"
        "The high-water mark of the resident set of a new process that opens the file and "
        "finds its edges; the base file is the first tenth of the timed file. The result's "
        "columns (44 bytes an edge) grow with the file; the peaks less them show what the "
        "call holds besides. Growth: the peak less the resident size just before the call, "
        "against the bytes of the result's columns.\n"
    )
    print(
        "| file | method | base file: events, peak | 10 × longer: events, peak | ratio | target "
        "| met | ratio of the peaks less the results | growth ÷ result, base "
        "| growth ÷ result, 10 × longer |"
    )
    print("|---|---|---:|---:|---:|---|:-:|---:|---:|---:|")
    for name, m, nevents, b0, r0, p0, b1, r1, p1 in memory:
        ratio = p1 / p0
        print(
            "| %s | %s | %d, %.1f MiB | %d, %.1f MiB | %.2f | ≤ 1.10 | %s | %.2f | %s | %s |"
            % (
                name,
                m,
                nevents // 10,
                p0 / 1024,
                nevents,
                p1 / 1024,
                ratio,
                _met(ratio <= 1.10),
                (p1 - r1) / (p0 - r0),
                _growth(p0 - b0, r0),
                _growth(p1 - b1, r1),
            )
        )
    print()


def _growth(grown, result):
    if result <= 0:
        return "%.1f MiB ÷ 0" % (grown / 1024)
    return "%.1f ÷ %.1f MiB = %.2f" % (grown / 1024, result / 1024, grown / result)


# ---- the report -----------------------------------------------------------------


# Pulses of one length per file: (pulses per channel and event, samples a pulse).
SWEEP = ((40, 24), (16, 96), (4, 384))


def cost_sweep(tmp, nevents, repeats, target):
    """Seconds per pulse and per sample of each call, t = a * pulses + b *
    samples fitted (least squares) over files whose pulses all have one
    length, from 24 to 384 samples, with about the same samples in all."""
    calls = {}
    sizes = []
    for per, length in SWEEP:
        layout = vsk_files.Layout(
            "sweep", 4, (0, 1, 2, 3), 2_000, (per, per), (length, length), nevents
        )
        path = os.path.join(tmp, "edges-sweep-%d.vsk" % length)
        write_shaped(layout, path, nevents)
        f = vsk.open(path, index=True)
        p = f.pulses(threads=1)
        values = p.values
        fns = {
            "VskFile.pulses()": lambda: f.pulses(threads=1),
            'VskFile.edges(method="fraction")': lambda: f.edges(**METHODS["fraction"], threads=1),
            'VskFile.edges(method="cfd")': lambda: f.edges(**METHODS["cfd"], threads=1),
            'find(method="fraction")': lambda: kedges.find(p, **METHODS["fraction"], threads=1),
            'find(method="cfd")': lambda: kedges.find(p, **METHODS["cfd"], threads=1),
            'find(method="fraction"), no edge kept': lambda: kedges.find(
                p, method="fraction", threshold=1e9, threads=1
            ),
            'VskFile.edges(method="fraction"), no edge kept': lambda: f.edges(
                method="fraction", threshold=1e9, threads=1
            ),
            "numpy step over .values": lambda: _reference.edges_fraction_numpy(
                values, p.offset, p.length, p.first, 0.3
            ),
        }
        if edges_numba is not None:
            fns["numba fraction kernel"] = lambda: edges_numba.fraction(p, fraction=0.3)
            fns["numba CFD kernel"] = lambda: edges_numba.cfd(
                p, fraction=0.3, delay=2, threshold=20.0
            )
        t = timing.compare(fns, repeats, target)
        for name, seconds in t.items():
            calls.setdefault(name, []).append(seconds)
        sizes.append((p.npulses, len(p.samples)))
        f.close()
        os.remove(path)
    design = np.array(sizes, dtype=float)
    out = []
    for name, seconds in calls.items():
        (a, b), *_ = np.linalg.lstsq(design, np.array(seconds), rcond=None)
        out.append((name, a, b, [s / n for s, (_, n) in zip(seconds, sizes)]))
    return out, sizes


def print_costs(costs, sizes):
    print(
        "### Where the time goes\n\n"
        "Per call on one thread, t = a · pulses + b · samples fitted over three files of "
        'one pulse length each (%s), and the time per sample on each. "No edge kept": '
        "a threshold above every peak, so that only the pulses' scan for their peak "
        "remains; the difference to the call above is the cost of the edges it makes.\n"
        % ", ".join("%d pulses of %d samples" % (n, s // max(n, 1)) for n, s in sizes)
    )
    print(
        "| call | a: ns per pulse | b: ns per sample | %s |"
        % " | ".join("ns/sample at %d" % (s // max(n, 1)) for n, s in sizes)
    )
    print("|---|---:|---:|" + "---:|" * len(sizes))
    for name, a, b, per in costs:
        print(
            "| %s | %.1f | %.3f | %s |"
            % (name, a * 1e9, b * 1e9, " | ".join("%.2f" % (x * 1e9) for x in per))
        )
    print()


def section(quick=False, repeats=5):
    """Print the korvane.edges section of the benchmark report."""
    scale = 0.015 if quick else 1.0
    target = 0.002 if quick else 0.03
    repeats = max(5, repeats)
    print("## korvane.edges: finding edges in the pulses\n")
    print(
        "Files of the pulse-heavy and the wide layout with pulse-shaped samples (a Gaussian "
        "peak of σ = %g samples per stored pulse, %g-%g calibrated units high, over ±%d raw "
        "counts of noise). Methods: `fraction` (fraction 0.3) and `cfd` (fraction 0.3, delay "
        "2, threshold 20). Baselines measured in the same run: `VskFile.pulses()` over the "
        "same events; the numpy step of the analysis example (`edges_fraction_numpy`) over "
        "`.values`, made beforehand and not timed; hand-written numba kernels (%s) over the "
        "same int16 samples, compiled before timing, the fraction kernel checked against "
        "`find` to 1e-9. find() against numpy and numba runs on %s. One thread unless "
        "stated (the machine has %d cores; the control row says what two threads give "
        "while the benchmark runs). Garbage collector %s.\n"
        % (
            SIGMA,
            HEIGHT,
            HEIGHT_CAP,
            NOISE,
            "numba %s" % edges_numba.numba.__version__ if edges_numba else "numba not installed",
            "the whole file" if quick else "the first tenth of the file's events",
            os.cpu_count(),
            "on" if getattr(timing, "GC_ON", True) else "off",
        )
    )
    sys.stdout.flush()
    if edges_numba is not None:
        with tempfile.TemporaryDirectory(prefix="korvane-bench-") as tmp:
            path = os.path.join(tmp, "warm.vsk")
            write_shaped(vsk_files.PULSE_HEAVY, path, 2)
            with vsk.open(path) as f:
                p = f.pulses()
                edges_numba.fraction(p)
                edges_numba.cfd(p)
    memory = []
    with tempfile.TemporaryDirectory(prefix="korvane-bench-") as tmp:
        for layout in (vsk_files.PULSE_HEAVY, vsk_files.WIDE):
            nevents = max(20, round(layout.nevents * scale))
            path = os.path.join(tmp, "edges-" + layout.name + ".vsk")
            short_path = os.path.join(tmp, "edges-" + layout.name + "-short.vsk")
            write_shaped(layout, path, nevents, short_path, nevents // 10)
            rows, raw = file_rows(path, nevents // 10 if not quick else nevents, repeats, target)
            npulses, nsamples = raw["file"]
            print(
                "### %s file (%d events, %.0f MB, %d pulses of %.0f samples on average)\n"
                % (
                    layout.name,
                    nevents,
                    os.path.getsize(path) / 1e6,
                    npulses,
                    nsamples / max(npulses, 1),
                )
            )
            if "cfd share" in raw:
                print(
                    "The numba CFD reproduces %.2f %% of find's cfd edges.\n"
                    % (100 * raw["cfd share"])
                )
            print("| figure | korvane | baseline | baseline time | ratio | target | met |")
            print("|---|---:|---|---:|---:|---|:-:|")
            for case, tk, base, tb, ratio, goal, met in rows:
                print(
                    "| %s | %s | %s | %s | %s | %s | %s |"
                    % (case, tk, base, tb, ratio, goal, "" if met is None else _met(met))
                )
            print()
            sys.stdout.flush()
            if os.path.exists("/proc/self/status"):
                for m in METHODS if not quick else ("fraction",):
                    memory.append((layout.name, m, nevents) + edges_peak(path, short_path, m))
            sys.stdout.flush()
            os.remove(path)
            os.remove(short_path)
        if memory:
            print_memory(memory)
        sys.stdout.flush()
        print_costs(*cost_sweep(tmp, 30 if quick else 1000, repeats, target))
    sys.stdout.flush()


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args(argv)
    section(args.quick, max(5, args.repeats))
    return 0


if __name__ == "__main__":
    sys.exit(main())
