"""Benchmarks of korvane against plain-Python, numpy and CPython baselines.

    python bench/run.py            # the full suite (a few minutes)
    python bench/run.py --quick    # a smoke run of a few seconds
    python bench/run.py --only reader   # one section: hits, reader, hits-columnar, vsk, load,
                                        # edges
    python bench/run.py --only dask     # the whole road on Dask (needs korvane[dask])
    python bench/run.py --gc-off   # time with the cyclic garbage collector off

Every ratio is korvane's time over the baseline's time for the same work, from
interleaved repeats in one process (median of at least 5). Targets are
reported, never enforced: the exit status is 0 whatever the numbers. Python's
cyclic garbage collector is on while timing, as in a user's script, unless
--gc-off is given; the hit section also times its calls with it on and off.
"""

import argparse
import os
import pickle
import subprocess
import sys
import tempfile

import collector
import growth
import hit_cases
import platform_info
import reader_cases
import threads
import timing
import vsk_bench
from korvane import _reference as pure_tessal
from korvane import tessal


def fmt_time(seconds):
    if seconds >= 1.0:
        return "%.2f s" % seconds
    if seconds >= 1e-3:
        return "%.2f ms" % (seconds * 1e3)
    return "%.1f µs" % (seconds * 1e6)


def verdict(value, limit, at_least=False):
    ok = value >= limit if at_least else value <= limit
    return "yes" if ok else "**no**"


def hit_rows(repeats, target):
    """(case, korvane time, ratio to pure Python, ratio to pickle.loads, limit)."""
    rows = []

    def row(case, fast, pure, limit):
        result = fast()
        if result != pure():
            raise AssertionError("korvane and the pure-Python baseline disagree: " + case)
        data = pickle.dumps(result, protocol=pickle.HIGHEST_PROTOCOL)
        times = timing.compare(
            {"korvane": fast, "pure": pure, "pickle": lambda: pickle.loads(data)}, repeats, target
        )
        rows.append(
            (
                case,
                times["korvane"],
                times["korvane"] / times["pure"],
                times["korvane"] / times["pickle"],
                limit,
            )
        )
        return result

    t, x, y, flag = hit_cases.zip_arrays(1000)
    row(
        "zip_to_hits, 1,000 hits with flags",
        lambda: tessal.zip_to_hits(t, x, y, flag),
        lambda: pure_tessal.zip_to_hits(t, x, y, flag),
        1.5,
    )

    for n, r, nkeys in hit_cases.COMBINE_CASES:
        hits = hit_cases.event_hits(n, nkeys)
        label = "n = %d, r = %d, %d key%s" % (n, r, nkeys, "" if nkeys == 1 else "s")
        combined = row(
            "combine, " + label,
            lambda: tessal.combine(hits, r),
            lambda: pure_tessal.combine(hits, r),
            1.0,
        )
        row(
            "as_minsqsum, " + label,
            lambda: tessal.as_minsqsum(combined),
            lambda: pure_tessal.as_minsqsum(combined),
            1.5,
        )
        # The survivors depend on a random order: compare their number and
        # that they share no hit time, then time both on the same input.
        fast = tessal.filter_duphits(combined)
        times = [h["t"] for c in fast for h in c["comb"]]
        if len(set(times)) != len(times) or any(c not in combined for c in fast):
            raise AssertionError("filter_duphits kept overlapping or changed combinations")
        data = pickle.dumps(fast, protocol=pickle.HIGHEST_PROTOCOL)
        tm = timing.compare(
            {
                "korvane": lambda: tessal.filter_duphits(combined),
                "pure": lambda: pure_tessal.filter_duphits(combined),
                "pickle": lambda: pickle.loads(data),
            },
            repeats,
            target,
        )
        rows.append(
            (
                "filter_duphits, " + label,
                tm["korvane"],
                tm["korvane"] / tm["pure"],
                tm["korvane"] / tm["pickle"],
                1.5,
            )
        )
    return rows


def input_bound_rows(repeats, target):
    """For the calls that reduce their input: the share of the call spent
    converting the argument (timed as as_minsqsum with an empty white list,
    which converts the same list and returns an empty one), and pickle.loads
    of the input against pickle.loads of the result."""
    rows = []
    for n, r, nkeys in hit_cases.COMBINE_CASES:
        combined = tessal.combine(hit_cases.event_hits(n, nkeys), r)
        data_in = pickle.dumps(combined, protocol=pickle.HIGHEST_PROTOCOL)
        data_min = pickle.dumps(tessal.as_minsqsum(combined), protocol=pickle.HIGHEST_PROTOCOL)
        t = timing.compare(
            {
                "load": lambda: tessal.as_minsqsum(combined, set()),
                "minsq": lambda: tessal.as_minsqsum(combined),
                "filter": lambda: tessal.filter_duphits(combined),
                "in": lambda: pickle.loads(data_in),
                "out": lambda: pickle.loads(data_min),
            },
            repeats,
            target,
        )
        rows.append(
            (
                "n = %d, r = %d, %d key%s" % (n, r, nkeys, "" if nkeys == 1 else "s"),
                t["load"],
                t["load"] / t["minsq"],
                t["load"] / t["filter"],
                t["in"] / t["out"],
            )
        )
    return rows


def print_input_bound(rows):
    print(
        "| combine result fed in | converting the input | share of as_minsqsum | share of "
        "filter_duphits | pickle.loads: input ÷ as_minsqsum result |"
    )
    print("|---|---:|---:|---:|---:|")
    for case, t, minsq, filt, ratio in rows:
        print(
            "| %s | %s | %.0f %% | %.0f %% | %.1f |"
            % (case, fmt_time(t), 100 * minsq, 100 * filt, ratio)
        )


def print_hit_table(rows):
    print(
        "| case | korvane per call | ÷ pure Python | ÷ pickle.loads of the result | target | met |"
    )
    print("|---|---:|---:|---:|---:|:-:|")
    for case, t, pure, floor, limit in rows:
        print(
            "| %s | %s | %.3f | %.2f | ≤ %.1f | %s |"
            % (case, fmt_time(t), pure, floor, limit, verdict(floor, limit))
        )


def print_reader_table(rows):
    print(
        "| file | korvane events/s | numpy reader events/s | floor events/s "
        "| ÷ numpy reader | ÷ floor | targets | met |"
    )
    print("|---|---:|---:|---:|---:|---:|---|:-:|")
    for r in rows:
        speedup = r["numpy"] / r["korvane"]
        floor = r["korvane"] / r["floor"]
        targets = "÷ floor ≤ 1.3"
        met = verdict(floor, 1.3)
        if r["speedup_target"]:
            targets += ", ≥ 20 × numpy"
            met += " / " + verdict(speedup, 20, at_least=True)
        print(
            "| %s | %.0f | %.0f | %.0f | %.4f (%.1f × faster) | %.2f | %s | %s |"
            % (
                r["name"],
                r["nevents"] / r["korvane"],
                r["nevents"] / r["numpy"],
                r["nevents"] / r["floor"],
                1 / speedup,
                speedup,
                floor,
                targets,
                met,
            )
        )


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small sizes, a few seconds in all")
    parser.add_argument("--repeats", type=int, default=5, help="interleaved repeats (at least 5)")
    parser.add_argument(
        "--only",
        choices=("hits", "hits-columnar", "reader", "vsk", "load", "edges", "dask"),
        help="run one section only: the hit module, the columnar hit road, "
        "the VSK reader, korvane.vsk, the parallel calls under load, korvane.edges "
        "or the whole road on Dask",
    )
    parser.add_argument(
        "--gc-off",
        action="store_true",
        help="time with the cyclic garbage collector off (it is on by default)",
    )
    args = parser.parse_args(argv)
    timing.GC_ON = not args.gc_off
    repeats = max(5, args.repeats)
    target = 0.002 if args.quick else 0.03

    info = platform_info.summary()
    print(
        "# korvane benchmarks%s\n"
        % (" (quick smoke run: small sizes, numbers not meaningful)" if args.quick else "")
    )
    command = "python bench/run.py" + (" --quick" if args.quick else "")
    if args.only:
        command += " --only " + args.only
    if args.gc_off:
        command += " --gc-off"
    print("- command: `%s`" % command)
    for key in ("python", "numpy", "compiler", "machine"):
        print("- %s: %s" % (key, info[key]))
    print(
        "- garbage collector: %s while timing" % ("off" if args.gc_off else "on (Python's default)")
    )
    print(
        "- method: interleaved repeats in one process, median of %d; ratios are korvane time "
        "÷ baseline time (below 1: korvane is faster)\n" % repeats
    )
    sys.stdout.flush()

    if args.only in (None, "hits"):
        hit_sections(args, repeats, target)
    if args.only in (None, "hits-columnar"):
        import hits_bench

        hits_bench.section(args.quick, repeats)
        hits_bench.per_r_section(args.quick, repeats)
    if args.only in (None, "reader"):
        reader_section(args, repeats)
    if args.only in (None, "vsk"):
        import vsk_defaults

        with tempfile.TemporaryDirectory(prefix="korvane-bench-") as tmp:
            vsk_bench.run(tmp, 0.015 if args.quick else 1.0, repeats)
            vsk_defaults.run(tmp, 0.015 if args.quick else 1.0, repeats)
    if args.only in (None, "load"):
        load_section(args)
    if args.only in (None, "edges"):
        import edges_bench

        edges_bench.section(args.quick, repeats)
    if args.only == "dask":
        import dask_bench

        dask_bench.section(args.quick, repeats)
    return 0


def load_section(args):
    """bench/under_load.py in a process of its own: it binds itself and a
    spinning process to two cores."""
    here = os.path.dirname(os.path.abspath(__file__))
    command = [sys.executable, os.path.join(here, "under_load.py")]
    if args.quick:
        command.append("--quick")
    out = subprocess.run(command, capture_output=True, text=True, cwd=here, check=False)
    sys.stdout.write(out.stdout)
    if out.returncode != 0:
        sys.stdout.write(out.stderr)
        raise SystemExit("bench/under_load.py failed")
    print()
    sys.stdout.flush()


def hit_sections(args, repeats, target):
    print("## Hit module\n")
    print_hit_table(hit_rows(repeats, target))
    print()
    print("### What bounds as_minsqsum and filter_duphits: converting their input\n")
    print_input_bound(input_bound_rows(repeats, target))
    print()
    sys.stdout.flush()

    print("### combine: time per output combination (r = 3, 2 keys per hit)\n")
    sizes = (8, 12, 20) if args.quick else (8, 12, 20, 40, 85)
    series = growth.combine_scaling(sizes, repeats, target)
    base = series[0][2]
    print("| n | combinations | per combination | ÷ smallest case |")
    print("|---:|---:|---:|---:|")
    for n, count, per in series:
        print("| %d | %d | %s | %.2f |" % (n, count, fmt_time(per), per / base))
    spread = max(p for _, _, p in series) / min(p for _, _, p in series)
    print(
        "\nlargest ÷ smallest time per combination: %.2f (target ≤ 1.5: %s)\n"
        % (spread, verdict(spread, 1.5))
    )
    sys.stdout.flush()

    print_collector_section(args, repeats, target)

    print("### Two threads running combine\n")
    n_thr, calls = (20, 2) if args.quick else (40, 6)
    ratio, single = threads.thread_throughput(n_thr, 3, 2, calls, repeats)
    print(
        "combine(n = %d, r = 3, 2 keys) calls, %s each on one thread: two threads give "
        "%.2f × the throughput of one (interpreter lock released during the computation, "
        "held for the conversions)\n" % (n_thr, fmt_time(single), ratio)
    )
    sys.stdout.flush()


def print_collector_section(args, repeats, target):
    large = (30, 3, 2) if args.quick else (60, 3, 2)
    print(
        "### Garbage collector on against off (an earlier n = %d, r = %d result held alive)\n"
        % large[:2]
    )
    print("| case | collector on | collector off | on ÷ off | target | met |")
    print("|---|---:|---:|---:|---:|:-:|")
    for case, on, off in collector.collector_rows(repeats, target, large):
        print(
            "| %s | %s | %s | %.2f | ≤ 1.2 | %s |"
            % (case, fmt_time(on), fmt_time(off), on / off, verdict(on / off, 1.2))
        )
    print()
    sys.stdout.flush()

    growth_kib = growth.combine_rss_growth(40 if args.quick else 70, 3, 2)
    if growth_kib is not None:
        fast, base = growth_kib
        print(
            "peak RSS growth of one combine(n = %d, r = 3, 2 keys): %.1f MiB; of pickle.loads of "
            "its result: %.1f MiB; ratio %.2f (target ≤ 1.3: %s)\n"
            % (
                40 if args.quick else 70,
                fast / 1024,
                base / 1024,
                fast / base,
                verdict(fast / base, 1.3),
            )
        )
        sys.stdout.flush()


def reader_section(args, repeats):
    with tempfile.TemporaryDirectory(prefix="korvane-bench-") as tmp:
        print("## VSK reader\n")
        scale = 0.015 if args.quick else 1.0
        rows = reader_cases.measure(tmp, scale, repeats)
        print_reader_table(rows)
        print(
            "\nfloor: per event a new zero-filled array of the same shape with every page "
            "written once, plus reading the file's bytes\n"
        )
        sys.stdout.flush()

        short, long_, nshort, nlong = reader_cases.reader_peak_memory(tmp, scale)
        mem_ratio = long_ / short
        print(
            "peak RSS reading %d events: %.1f MiB; %d events (10 × longer file): %.1f MiB; "
            "ratio %.3f (target ≤ 1.10: %s)"
            % (nshort, short / 1024, nlong, long_ / 1024, mem_ratio, verdict(mem_ratio, 1.10))
        )


if __name__ == "__main__":
    sys.exit(main())
