"""Parallel calls under load: default threads against one thread while
another process keeps a core busy.

The process runs on two cores (its CPU affinity set to the first two it may
use) while a spinning process is bound to the second of them, as on a
two-core machine where another job runs. Each call is timed with its default
threads (which then count two cores) and with threads=1, interleaved, garbage
collector on. Target: no call slower with its defaults than with one thread
by more than 10 % (ratio default ÷ one thread ≤ 1.10).

    python bench/under_load.py [--quick]
"""

import argparse
import multiprocessing
import os
import sys
import tempfile

import numpy as np

import hits_bench
import korvane.vsk as vsk
import vsk_bench
import vsk_files
from korvane import hits


def _spin(core):
    os.sched_setaffinity(0, {core})
    while True:
        pass


def _file_calls(name, path, nevents, layout):
    """The calls of one file: each with its own file, range and handle (a
    function of its own, so that no call sees another file's names)."""
    f = vsk.open(path, index=True)
    dense = max(1, min(nevents, (64 << 20) // (len(layout.channels) * layout.nsamples * 8)))

    def fresh(call):
        with vsk.open(path) as g:
            return call(g)

    return [
        (
            name + ": open + pulses()",
            lambda: fresh(lambda g: g.pulses()),
            lambda: fresh(lambda g: g.pulses(threads=1)),
        ),
        (name + ": pulses()", lambda: f.pulses(), lambda: f.pulses(threads=1)),
        (
            name + ": read(0, %d)" % dense,
            lambda: f.read(0, dense),
            lambda: f.read(0, dense, threads=1),
        ),
        (
            name + ': iterate(form="pulses")',
            lambda: list(f.iterate()),
            lambda: list(f.iterate(threads=1)),
        ),
        (
            name + ': edges(method="fraction")',
            lambda: f.edges(method="fraction"),
            lambda: f.edges(method="fraction", threads=1),
        ),
    ]


def _calls(tmp, scale):
    """(name, default call, one-thread call)."""
    out = []
    for layout in (vsk_files.WIDE, vsk_files.PULSE_HEAVY):
        path = os.path.join(tmp, "load-" + layout.name + ".vsk")
        nevents = vsk_files.write(layout, path, max(1, round(layout.nevents * scale)))
        out += _file_calls(layout.name, path, nevents, layout)
    n = 12
    run = hits_bench.make_run(max(200, round(10_000 * scale)), n)
    out.append(
        (
            "hits.best, n = 12, r = 3",
            lambda: hits.best(run, 3),
            lambda: hits.best(run, 3, threads=1),
        )
    )
    return out


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small files, few repeats")
    args = parser.parse_args(argv)
    scale, repeats = (0.05, 3) if args.quick else (1.0, 7)
    cores = sorted(os.sched_getaffinity(0))
    if len(cores) < 2:
        print("under load: needs two cores, this process may use %d" % len(cores))
        return 0
    os.sched_setaffinity(0, set(cores[:2]))
    spinner = multiprocessing.get_context("spawn").Process(
        target=_spin, args=(cores[1],), daemon=True
    )
    spinner.start()
    try:
        with tempfile.TemporaryDirectory() as tmp:
            print("## Under load: default threads against one thread, a busy second core\n")
            print(
                "This process on cores %s, a spinning process bound to core %d; interleaved "
                "repeats, median of %d, garbage collector on. Ratio: default-threads time ÷ "
                "one-thread time (target ≤ 1.10).\n" % (cores[:2], cores[1], repeats)
            )
            print("| call | default threads | threads=1 | ratio | ≤ 1.10 |")
            print("|---|---:|---:|---:|:-:|")
            for name, default, one in _calls(tmp, scale):
                t = vsk_bench.passes({"default": default, "one": one}, repeats)
                ratio = t["default"] / t["one"]
                print(
                    "| %s | %s | %s | %.2f | %s |"
                    % (
                        name,
                        vsk_bench._fmt(t["default"]),
                        vsk_bench._fmt(t["one"]),
                        ratio,
                        "yes" if ratio <= 1.10 else "**no**",
                    )
                )
                sys.stdout.flush()
    finally:
        spinner.terminate()
        spinner.join()
    return 0


if __name__ == "__main__":
    np.seterr(all="ignore")
    sys.exit(main())
