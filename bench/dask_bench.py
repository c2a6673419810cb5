"""The whole road on Dask: VSK files -> pulses -> hits -> best pairs -> disjoint selection.

The run of examples/breakup.py (the simulated C+ + O+ breakup) goes through
korvane.dask.select on a local cluster of one worker process and on one of two
(one thread each), through the same road as a plain loop in this process, and
as two plain processes each looping over half the files (what the machine
itself gives two processes: the ceiling of any two-worker speed-up here).
Every pass is end to end: scanning the files' indexes, building the graph,
computing it and gathering the concatenated result. Passes alternate between
the ways in one process, the garbage collector on; the median of the
repeats is reported. The baseline of the speed-up is the one-worker cluster.

    python bench/dask_bench.py            # 8 files of 25,000 events
    python bench/dask_bench.py --quick    # a smoke run
"""

import argparse
import logging
import multiprocessing
import os
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "examples"))

import breakup  # noqa: E402
import numpy as np  # noqa: E402

SEED = 5


def _select(kd, paths, step):
    return kd.select(
        paths,
        breakup.find_hits,
        breakup.R,
        step,
        choice_white_list=breakup.PAIRS,
        seed=SEED,
        form="edges",
        edges=breakup.EDGES,
    ).compute()


def _serial(args):
    paths, step = args
    return breakup.select_serial(paths, step, SEED, order=None).sums


def measure(nfiles, nevents, step, repeats):
    """Median seconds per pass of each way, the events of the run, and whether
    every way kept the same pairs."""
    from dask.distributed import Client, LocalCluster, get_task_stream

    import korvane.dask as kd

    with tempfile.TemporaryDirectory(prefix="korvane-dask-bench-") as tmp:
        paths = []
        for i in range(nfiles):
            paths.append(os.path.join(tmp, "run%03d.vsk" % i))
            breakup.write_run(paths[-1], nevents, seed=100 + i)
        clusters, clients = {}, {}
        # The machine's own ceiling: two plain processes, each looping over half the files.
        pool = multiprocessing.get_context("spawn").Pool(2)
        halves = [(paths[: nfiles // 2], step), (paths[nfiles // 2 :], step)]
        try:
            for n in (1, 2):
                clusters[n] = LocalCluster(
                    n_workers=n,
                    threads_per_worker=1,
                    processes=True,
                    dashboard_address=None,
                    silence_logs=logging.ERROR,
                )
                clients[n] = Client(clusters[n], set_as_default=False)

            busy = {1: [], 2: []}

            def on(n):
                def run():
                    with clients[n].as_current(), get_task_stream(client=clients[n]) as ts:
                        sums = _select(kd, paths, step).sums
                    busy[n].append(
                        sum(
                            ss["stop"] - ss["start"]
                            for task in ts.data
                            for ss in task["startstops"]
                            if ss["action"] == "compute"
                        )
                    )
                    return sums

                return run

            ways = {
                "plain loop": lambda: breakup.select_serial(paths, step, SEED, order=None).sums,
                "1 worker": on(1),
                "2 workers": on(2),
                "2 plain processes": lambda: np.concatenate(pool.map(_serial, halves)),
            }
            results = {name: fn() for name, fn in ways.items()}  # warm-up: imports, caches
            # The two plain processes number their halves' files from 0, so their seeds differ.
            same = all(
                np.array_equal(results["plain loop"], results[name])
                for name in ("1 worker", "2 workers")
            )
            samples = {name: [] for name in ways}
            names = list(ways)
            for rep in range(repeats):
                shift = rep % len(names)
                for name in names[shift:] + names[:shift]:
                    t0 = time.perf_counter()
                    ways[name]()
                    samples[name].append(time.perf_counter() - t0)
        finally:
            pool.close()
            pool.join()
            for c in clients.values():
                c.close()
            for c in clusters.values():
                c.close()
    busy_median = {n: statistics.median(v[1:]) for n, v in busy.items()}
    return (
        {k: statistics.median(v) for k, v in samples.items()},
        busy_median,
        nfiles * nevents,
        same,
    )


def section(quick=False, repeats=5):
    """Print the Markdown section of bench/run.py for the Dask road."""
    nfiles, nevents, step = (2, 2_000, 1_000) if quick else (8, 25_000, 12_500)
    load = os.getloadavg()[0]
    times, busy, total, same = measure(nfiles, nevents, step, repeats)
    load = max(load, os.getloadavg()[0])
    print("## The whole road on Dask\n")
    print(
        "%d files of %d events (the simulated breakup of examples/breakup.py), partitions "
        "of %d events; end to end: index scans, graph, computation and the gathered "
        "result; median of %d interleaved passes, garbage collector on\n"
        % (nfiles, nevents, step, repeats)
    )
    print(
        "- %d cores; load average of the machine during the run: up to %.1f (other "
        "processes share the cores, and a speed-up needs a free core)\n"
        % (os.cpu_count() or 0, load)
    )
    print("| way | per pass | events/s | ÷ 1 worker (time) |")
    print("|---|---:|---:|---:|")
    base = times["1 worker"]
    for name in ("plain loop", "2 plain processes", "1 worker", "2 workers"):
        print(
            "| %s | %.2f s | %.0f | %.2f |"
            % (name, times[name], total / times[name], times[name] / base)
        )
    speedup = base / times["2 workers"]
    ceiling = times["plain loop"] / times["2 plain processes"]
    print(
        "\n2 workers give %.2f × the throughput of 1 (target ≥ 1.7: %s); the plain loop "
        "and both clusters kept %s pairs\n"
        % (speedup, "yes" if speedup >= 1.7 else "**no**", "the same" if same else "**different**")
    )
    print(
        "The machine's own ceiling: two plain processes, each looping over half the files, "
        "give %.2f × the throughput of one plain loop.\n" % ceiling
    )
    print(
        "Time the workers spent in tasks per pass (median): %.2f s on 1 worker, %.2f s on 2 "
        "(%.2f × as much: the same tasks run that much slower side by side); tasks kept the "
        "workers busy %.0f %% and %.0f %% of the pass.\n"
        % (
            busy[1],
            busy[2],
            busy[2] / busy[1],
            100 * busy[1] / times["1 worker"],
            100 * busy[2] / (2 * times["2 workers"]),
        )
    )
    sys.stdout.flush()


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small sizes, a smoke run")
    parser.add_argument("--repeats", type=int, default=5, help="interleaved passes (at least 3)")
    args = parser.parse_args(argv)
    section(args.quick, max(3, args.repeats))
    return 0


if __name__ == "__main__":
    sys.exit(main())
