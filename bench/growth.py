"""Cost against size: combine's time per combination, the peak memory of a
large combine and of the reader."""

import math
import os
import pickle
import subprocess
import sys
import tempfile

import hit_cases
import timing
from korvane import tessal


def combine_scaling(sizes, repeats, target, r=3, nkeys=2):
    """(n, combinations, seconds per combination) for each n, with r and nkeys fixed."""
    out = []
    for n in sizes:
        hits = hit_cases.event_hits(n, nkeys)
        t = timing.compare({"combine": lambda: tessal.combine(hits, r)}, repeats, target)["combine"]
        count = math.comb(n, r)
        out.append((n, count, t / count))
    return out


# Reads every event and drops it; prints the peak resident set size in KiB.
# The high-water mark of /proc is that of this program alone; ru_maxrss would
# also count the parent's memory that the child had before exec.
_PEAK_RSS = """
import resource, sys
from korvane.brevik import VskReader
with VskReader(sys.argv[1]) as r:
    for event in r:
        pass
try:
    with open("/proc/self/status") as f:
        print([line.split()[1] for line in f if line.startswith("VmHWM:")][0])
except (OSError, IndexError):
    print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
"""


def _run_child(script, args, cwd):
    """Runs a script in a new interpreter that imports the korvane in use
    here and the bench modules; returns the last word it prints."""
    import korvane
    root = os.path.dirname(os.path.dirname(os.path.abspath(korvane.__file__)))
    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([root, here] + [p for p in [env.get("PYTHONPATH")] if p])
    # Run outside any source checkout: with -c the working directory comes
    # first on sys.path, and a checkout's korvane/ holds no built modules.
    out = subprocess.run([sys.executable, "-c", script, *args], capture_output=True,
                         text=True, env=env, check=True, timeout=600, cwd=cwd)
    return out.stdout.split()[-1]


def peak_rss_kib(path):
    return int(_run_child(_PEAK_RSS, [path], os.path.dirname(os.path.abspath(path))))


# Prints the growth of the resident set size, in KiB, from just before one
# call to its peak: combine of the benchmark event, or pickle.loads of the
# bytes in a file. The collector is on, as in a user's script. The peak is
# reset before the call where the kernel allows it (clear_refs); else it is
# the process's high-water mark, which the small set-up does not reach.
_CALL_GROWTH = """
import pickle, sys
import hit_cases
from korvane import tessal

def status(key):
    with open("/proc/self/status") as f:
        return int([line.split()[1] for line in f if line.startswith(key + ":")][0])

what, n, r, nkeys = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
if what == "combine":
    hits = hit_cases.event_hits(n, nkeys)
    tessal.combine(hits[:r], r)
    call = lambda: tessal.combine(hits, r)
else:
    with open(sys.argv[5], "rb") as f:
        data = f.read()
    call = lambda: pickle.loads(data)
try:
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
except OSError:
    pass
before = status("VmRSS")
result = call()
print(status("VmHWM") - before)
"""


def combine_rss_growth(n=70, r=3, nkeys=2):
    """(KiB growth of combine, KiB growth of pickle.loads of its result), each
    measured in a new process; None where /proc is not available."""
    if not os.path.exists("/proc/self/status"):
        return None
    args = [str(n), str(r), str(nkeys)]
    with tempfile.TemporaryDirectory(prefix="korvane-bench-") as tmp:
        path = os.path.join(tmp, "result.pickle")
        with open(path, "wb") as f:
            pickle.dump(tessal.combine(hit_cases.event_hits(n, nkeys), r), f,
                        protocol=pickle.HIGHEST_PROTOCOL)
        fast = int(_run_child(_CALL_GROWTH, ["combine", *args], tmp))
        base = int(_run_child(_CALL_GROWTH, ["pickle", *args, path], tmp))
    return fast, base
