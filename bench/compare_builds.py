"""Two installed builds of korvane against each other, call by call.

    python bench/compare_builds.py BASELINE_PYTHON CANDIDATE_PYTHON [--rounds 3]

Each interpreter is one whose environment has korvane installed. The calls of
the hit engine and of korvane.vsk below run in processes of the two builds in
turn (a process of one, then of the other, `--rounds` times), each process
timing every call as the median of 7; the table gives the smallest median of
each build, the candidate's over the baseline's, and the spread of the
baseline's own processes (slowest ÷ fastest), the noise a ratio is read
against. The files are written once into a temporary directory.
"""

import argparse
import json
import os
import statistics
import subprocess
import tempfile
import time


def median_time(fn, repeats=7):
    fn()
    times = []
    for _ in range(repeats):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return statistics.median(times)


def measure(files):
    """Median seconds of every call, with the korvane this interpreter imports."""
    import korvane.vsk as vsk
    from hits_bench import make_run
    from korvane import hits

    out = {}
    h12 = make_run(10_000, 12, nkeys=2)
    h6 = make_run(10_000, 6, nkeys=4)
    small = make_run(200, 6, nkeys=2)
    out["best n=12 r=3 1 thread"] = median_time(lambda: hits.best(h12, 3, threads=1))
    out["best n=12 r=3 2 threads"] = median_time(lambda: hits.best(h12, 3, threads=2))
    out["best n=6 r=2 default threads"] = median_time(lambda: hits.best(h6, 2))
    c = hits.combinations(h12, 3, threads=1)
    out["combinations n=12 r=3 1 thread"] = median_time(
        lambda: hits.combinations(h12, 3, threads=1)
    )
    out["min_sqsum n=12 r=3 1 thread"] = median_time(lambda: hits.min_sqsum(c, threads=1))
    b = hits.best(h12, 3)
    out["disjoint n=12 r=3"] = median_time(lambda: hits.disjoint(b))
    out["best 200 events x 6, 50 calls, 2 threads"] = median_time(
        lambda: [hits.best(small, 2, threads=2) for _ in range(50)]
    )

    def opened(path, fn):
        def run():
            with vsk.open(path) as f:
                return fn(f)

        return run

    def drain(batches):
        return sum(len(x) for x in batches)

    for name, path in files.items():
        calls = {
            "open + pulses()": lambda f: f.pulses(),
            "open + pulses(threads=1)": lambda f: f.pulses(threads=1),
            'open + iterate(form="waves")': lambda f: drain(f.iterate(form="waves")),
            "open + iterate()": lambda f: drain(f.iterate()),
            'open + edges(method="fraction")': lambda f: f.edges(method="fraction"),
            "pulses().values": lambda f: f.pulses().values,
        }
        for call, fn in calls.items():
            out["%s: %s" % (name, call)] = median_time(opened(path, fn))
    return out


def write_files(directory):
    import vsk_files

    files = {}
    for layout in (vsk_files.WIDE, vsk_files.PULSE_HEAVY):
        path = os.path.join(directory, layout.name + ".vsk")
        vsk_files.write(layout, path)
        files[layout.name] = path
    return files


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("baseline", help="python of the environment with the baseline build")
    parser.add_argument("candidate", help="python of the environment with the candidate build")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--measure", help=argparse.SUPPRESS)  # a child process's files
    args = parser.parse_args(argv)
    if args.measure:
        print(json.dumps(measure(json.loads(args.measure))))
        return
    with tempfile.TemporaryDirectory(prefix="korvane-builds-") as tmp:
        files = write_files(tmp)
        runs = {"baseline": [], "candidate": []}
        # One thread for numpy's own pool, whose spinning would time as noise.
        env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
        for _ in range(args.rounds):
            for which in ("baseline", "candidate"):
                python = getattr(args, which)
                # This script by its path, from the temporary directory: its own
                # folder is on the path, the checkout is not, and the build
                # imported is the environment's.
                done = subprocess.run(
                    [python, __file__, "-", "-", "--measure", json.dumps(files)],
                    cwd=tmp,
                    env=env,
                    check=True,
                    capture_output=True,
                    text=True,
                )
                runs[which].append(json.loads(done.stdout))
    base, cand = runs["baseline"], runs["candidate"]
    print("| call | baseline | candidate | candidate ÷ baseline | baseline spread |")
    print("|---|---:|---:|---:|---:|")
    for key in base[0]:
        b = min(r[key] for r in base)
        c = min(r[key] for r in cand)
        spread = max(r[key] for r in base) / b
        print("| %s | %.1f ms | %.1f ms | %.2f | %.2f |" % (key, b * 1e3, c * 1e3, c / b, spread))


if __name__ == "__main__":
    main()
