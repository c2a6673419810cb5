"""The columnar road (korvane.hits.best) against the dict road, awkward-array
and a numba kernel, per output combination, in one process with the garbage
collector on.

    python bench/hits_bench.py [--quick]
    python bench/run.py --only hits-columnar

Runs of generated events with n hits each and 1-4 of 4 keys per hit. The
columnar road and numba run on the whole run (up to 10,000 events, fewer
where the result would pass 12 million combinations); the dict road and
awkward-array, far slower and, for awkward, far larger in memory, run on the
first events of the same run, sized to about half a second a call. Every
time is a median of interleaved repeats; ratios compare times per output
combination.
"""

import argparse
import gc
import json
import math
import os
import statistics
import subprocess
import sys
import time

import numpy as np

from korvane import hits, tessal

try:
    import hits_numba
    import hits_numba_per_r
except ImportError:  # numba not installed
    hits_numba = hits_numba_per_r = None
try:
    import hits_awkward
except ImportError:  # awkward-array not installed
    hits_awkward = None

KEYS = ("H+", "C+", "N+", "O+")
MAX_COMBOS = 12_000_000


def make_run(nevents, n, seed=1, nkeys=4):
    """nevents events of n hits, each hit with 1 to nkeys of the first nkeys keys."""
    rng = np.random.default_rng(seed)
    nhits = nevents * n
    keys = KEYS[:nkeys]
    count = rng.integers(1, nkeys + 1, nhits)
    order = np.argsort(rng.random((nhits, nkeys)), axis=1)
    mask = np.zeros((nhits, nkeys), bool)
    mask[np.arange(nhits)[:, None], order] = np.arange(nkeys)[None, :] < count[:, None]
    results = rng.normal(0.0, 5.0, (nhits, nkeys, 4))
    flag = rng.integers(-5, 100, nhits).astype(np.int32)
    return hits.Hits(
        np.arange(nevents + 1, dtype=np.int64) * n,
        1000.0 + np.arange(nhits) * 0.5,
        rng.uniform(-40, 40, nhits),
        rng.uniform(-40, 40, nhits),
        results,
        mask,
        keys,
        flag,
        flag_mask=rng.random(nhits) < 0.5,
    )


def first_events(h, count):
    end = int(h.offsets[count])
    return hits.Hits(
        h.offsets[: count + 1],
        h.t[:end],
        h.x[:end],
        h.y[:end],
        h.results[:end],
        h.mask[:end],
        h.keys,
        h.flag[:end],
        flag_mask=h.flag_mask[:end],
    )


def passes(fns, repeats):
    """Median seconds of one call of each callable, interleaved, the garbage
    collector on as Python leaves it."""
    gc.enable()
    names = list(fns)
    samples = {name: [] for name in names}
    for rep in range(repeats):
        shift = rep % len(names)
        for name in names[shift:] + names[:shift]:
            t0 = time.perf_counter()
            result = fns[name]()
            samples[name].append(time.perf_counter() - t0)
            del result
    return {name: statistics.median(samples[name]) for name in names}


def sized(fn_of_count, total, target):
    """The number of events (at most total) that takes about target seconds."""
    count = 1
    while True:
        t0 = time.perf_counter()
        fn_of_count(count)
        took = time.perf_counter() - t0
        if took >= target or count >= total:
            return count
        count = min(total, max(count * 2, int(count * target / max(took, 1e-6))))


def dict_road(events, r):
    return [tessal.as_minsqsum(tessal.combine(ev, r)) for ev in events]


def check_against_dict_road(b, got, r):
    """The kept combinations and their squared sums equal the dict road's."""
    mine = hits.to_events(b)
    for ev_want, ev_mine in zip(got, mine):
        if len(ev_want) != len(ev_mine):
            raise AssertionError("the dict road keeps a different number of combinations")
        for w, m in zip(ev_want, ev_mine):
            (wv,), (mv,) = w["as_"].values(), m["as_"].values()
            sq = [(v["pz"] * v["pz"] + v["px"] * v["px"]) + v["py"] * v["py"] for v in (wv, mv)]
            if sq[0] != sq[1] or [h["t"] for h in w["comb"]] != [h["t"] for h in m["comb"]]:
                raise AssertionError("the dict road chose a different minimum")


def measure_case(n, r, nevents, repeats, threads):
    combos_per_event = math.comb(n, r)
    nevents = max(1, min(nevents, MAX_COMBOS // combos_per_event))
    h = make_run(nevents, n)
    row = {"n": n, "r": r, "events": nevents, "per_event": combos_per_event}

    fns = {
        "one": lambda: hits.best(h, r, threads=1),
        "all": lambda: hits.best(h, r, threads=threads),
        "keys": lambda: hits.best(h, r, threads=1).key,
    }
    if hits_numba is not None:
        hits_numba.best(first_events(h, 1), r)  # compile
        ev, mem, ch, sums = hits_numba.best(h, r)
        b = hits.best(h, r)
        if not (
            np.array_equal(mem, b.members)
            and np.array_equal(ch, b.choice)
            and sums.tobytes() == b.sums.tobytes()
        ):
            raise AssertionError("numba kernel and korvane.hits disagree")
        fns["numba"] = lambda: hits_numba.best(h, r)
        if r in hits_numba_per_r._FILL:
            hits_numba_per_r.best(first_events(h, 1), r)  # compile
            if any(
                not np.array_equal(x, y)
                for x, y in zip(hits_numba_per_r.best(h, r), hits_numba.best(h, r))
            ):
                raise AssertionError("the per-r and the generic numba kernels disagree")
            fns["numba_r"] = lambda: hits_numba_per_r.best(h, r)
    t = passes(fns, repeats)
    total = nevents * combos_per_event
    row.update({name: t[name] / total for name in t})

    # The dict road on the first events, sized to about half a second.
    records = hits.to_events(first_events(h, min(nevents, 400)))
    count = sized(lambda c: dict_road(records[:c], r), len(records), 0.5)
    small = first_events(h, count)
    check_against_dict_road(hits.best(small, r), dict_road(records[:count], r), r)
    sub = {
        "dict": lambda: dict_road(records[:count], r),
        "one_sub": lambda: hits.best(small, r, threads=1),
    }
    if hits_awkward is not None:
        arr = hits_awkward.events_array(h)
        acount = sized(lambda c: hits_awkward.best(arr[:c], r), nevents, 0.5)
        aw = arr[:acount]
        _, sq = hits_awkward.best(aw, r)
        mine = hits.best(first_events(h, acount), r)
        ref = (mine.sums[:, 0] ** 2 + mine.sums[:, 1] ** 2) + mine.sums[:, 2] ** 2
        if not np.allclose(np.asarray(hits_awkward.ak.flatten(sq)), ref, rtol=1e-12, atol=1e-9):
            raise AssertionError("awkward-array and korvane.hits disagree")
        sub["awkward"] = lambda: hits_awkward.best(aw, r)
        row["awkward_events"] = acount
    ts = passes(sub, repeats)
    row["dict"] = ts["dict"] / (count * combos_per_event)
    row["dict_events"] = count
    if "awkward" in ts:
        row["awkward"] = ts["awkward"] / (row["awkward_events"] * combos_per_event)
    return row


def fmt(seconds):
    return "%.3g µs" % (seconds * 1e6) if seconds >= 1e-6 else "%.3g ns" % (seconds * 1e9)


def peak_memory(n, r, nevents):
    """Peak resident memory of best() above the memory before it, in a fresh
    interpreter, against its output and the rows it skips."""
    # VmHWM, the peak resident size of this process alone (ru_maxrss would
    # carry the parent's peak over the exec).
    code = (
        "import sys, json; sys.path.insert(0, %r)\n"
        "def hwm():\n"
        "    for line in open('/proc/self/status'):\n"
        "        if line.startswith('VmHWM:'):\n"
        "            return int(line.split()[1]) * 1024\n"
        "import hits_bench\nfrom korvane import hits\n"
        "h = hits_bench.make_run(%d, %d)\n"
        "before = hwm()\n"
        "b = hits.best(h, %d)\n"
        "after = hwm()\n"
        "columns = ('event', 'members', 'flag', 'flag_mask', 'choice', 'sums')\n"
        "out = sum(getattr(b, a).nbytes for a in columns)\n"
        "print(json.dumps([before, after, out]))\n"
    ) % (os.path.dirname(os.path.abspath(__file__)), nevents, n, r)
    done = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, cwd="/", timeout=600
    )
    if done.returncode != 0:
        raise RuntimeError(done.stderr)
    before, after, out = json.loads(done.stdout)
    return before, after, out


def section(quick=False, repeats=5):
    threads = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    sizes = (6, 12) if quick else (6, 8, 12, 20)
    rs = (2, 3) if quick else (2, 3, 4)
    nevents = 200 if quick else 10_000
    print("### The columnar road: korvane.hits.best per output combination\n")
    print(
        "Baselines: the dict road (`tessal.combine` + `tessal.as_minsqsum` per event), "
        "awkward-array (`ak.combinations`, `ak.cartesian` of the key results, `ak.argmin`), "
        "a straightforward numba kernel of the same fused selection (%s) and one with "
        "the loops written out for each r (per r); "
        '%d threads for "all cores"; garbage collector on.\n'
        % (
            "numba %s" % hits_numba.numba.__version__ if hits_numba else "numba not installed",
            threads,
        )
    )
    print(
        "| n | r | events | korvane 1 thread | all cores | 1 ÷ all | with key names "
        "| ÷ dict road | ÷ awkward | ÷ numba | ÷ numba per r |"
    )
    print("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    sys.stdout.flush()
    for n in sizes:
        for r in rs:
            row = measure_case(n, r, nevents, repeats, threads)
            aw = (
                "%.4f (%.0f × faster)" % (row["one"] / row["awkward"], row["awkward"] / row["one"])
                if "awkward" in row
                else "—"
            )
            nb = "%.2f" % (row["one"] / row["numba"]) if "numba" in row else "—"
            nbr = "%.2f" % (row["one"] / row["numba_r"]) if "numba_r" in row else "—"
            print(
                "| %d | %d | %d | %s | %s | %.2f | %s | %.5f (%.0f × faster) | %s | %s | %s |"
                % (
                    n,
                    r,
                    row["events"],
                    fmt(row["one"]),
                    fmt(row["all"]),
                    row["one"] / row["all"],
                    fmt(row["keys"]),
                    row["one"] / row["dict"],
                    row["dict"] / row["one"],
                    aw,
                    nb,
                    nbr,
                )
            )
            sys.stdout.flush()
    print(
        '\nTimes are per output combination; "with key names" is best() on 1 thread plus '
        "making the joined key names of every kept row. The dict road and awkward-array run "
        "on the first events of each run (as many as take about 0.5 s).\n"
    )
    n, r, ne = (12, 3, 300) if quick else (20, 3, 10_000)
    before, after, out = peak_memory(n, r, ne)
    skipped = ne * math.comb(n, r) * 2.5**r * (4 * r + 32)
    print(
        "Peak memory of best(n = %d, r = %d, %d events): %.1f MiB above the %.1f MiB before "
        "the call, %.2f × its %.1f MiB of output; the key-choice rows it skips would take "
        "about %.0f MiB.\n"
        % (
            n,
            r,
            ne,
            (after - before) / 2**20,
            before / 2**20,
            (after - before) / out,
            out / 2**20,
            skipped / 2**20,
        )
    )


# The target of the small-r walks: korvane on one thread within this
# fraction of the per-r numba kernel's time.
PER_R_TARGET = 0.67
# Key-choice rows up to which min_sqsum is timed on the whole run (its input
# table holds every row).
MAX_MINSQ_ROWS = 100_000_000


def per_r_section(quick=False, repeats=5):
    """best and min_sqsum against the per-r numba kernel on runs of 2 keys."""
    sizes = (6, 12) if quick else (6, 12, 20)
    rs = (2, 3) if quick else (2, 3, 4)
    nevents = 200 if quick else 10_000
    print("### Small r: korvane.hits against the per-r numba kernel, 2 keys\n")
    if hits_numba_per_r is None:
        print("numba is not installed (`pip install korvane[bench]`): section skipped.\n")
        return
    print(
        "%d events of n hits, each with 1 or 2 of 2 keys; numba %s; medians of %d interleaved "
        "repeats, garbage collector on. Ratios are korvane's time ÷ the per-r kernel's on the "
        "same run (target ≤ %.2f for one thread); min_sqsum is timed on the combinations "
        "made beforehand, where they hold at most %d rows.\n"
        % (nevents, hits_numba.numba.__version__, repeats, PER_R_TARGET, MAX_MINSQ_ROWS)
    )
    print(
        "| n | r | combinations | per-r numba | best 1 thread | ÷ numba per r | best 2 threads "
        "| 1 ÷ 2 threads | min_sqsum 1 thread | ÷ numba per r | verdict |"
    )
    print("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|:---|")
    sys.stdout.flush()
    for n in sizes:
        for r in rs:
            h = make_run(nevents, n, nkeys=2)
            hits_numba_per_r.best(first_events(h, 1), r)  # compile
            b = hits.best(h, r, threads=1)
            want = hits_numba_per_r.best(h, r)
            if not all(
                x.tobytes() == y.tobytes()
                for x, y in zip(want, (b.event, b.members, b.choice, b.sums))
            ):
                raise AssertionError("the per-r numba kernel and korvane.hits disagree")
            del want
            fns = {
                "numba_r": lambda: hits_numba_per_r.best(h, r),
                "one": lambda: hits.best(h, r, threads=1),
                "two": lambda: hits.best(h, r, threads=2),
            }
            c = None
            # 1.5 keys a hit on average: about 1.5**r rows a combination.
            if len(b) * 1.5**r <= MAX_MINSQ_ROWS:
                c = hits.combinations(h, r)
                if c.sums.shape[0] <= MAX_MINSQ_ROWS:
                    got = hits.min_sqsum(c, threads=1)
                    if got.sums.tobytes() != b.sums.tobytes():
                        raise AssertionError("min_sqsum and best disagree")
                    fns["minsq"] = lambda: hits.min_sqsum(c, threads=1)
            m = len(b)
            del b
            t = passes(fns, repeats)
            one, two = t["one"] / t["numba_r"], t["one"] / t["two"]
            minsq = t["minsq"] / t["numba_r"] if "minsq" in t else None
            ok = one <= PER_R_TARGET and (minsq is None or minsq <= PER_R_TARGET)
            print(
                "| %d | %d | %d | %.1f ms | %.1f ms | %.2f | %.1f ms | %.2f | %s | %s | %s |"
                % (
                    n,
                    r,
                    m,
                    t["numba_r"] * 1e3,
                    t["one"] * 1e3,
                    one,
                    t["two"] * 1e3,
                    two,
                    "%.1f ms" % (t["minsq"] * 1e3) if minsq is not None else "—",
                    "%.2f" % minsq if minsq is not None else "—",
                    "meets ≤ %.2f" % PER_R_TARGET if ok else "misses ≤ %.2f" % PER_R_TARGET,
                )
            )
            sys.stdout.flush()
            c = fns = None  # frees the combinations before the next run
    print()


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args(argv)
    section(args.quick, max(5, args.repeats))
    per_r_section(args.quick, max(5, args.repeats))
    return 0


if __name__ == "__main__":
    sys.exit(main())
