"""Cost against size: combine's time per combination, the reader's peak memory."""

import math
import os
import subprocess
import sys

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


def peak_rss_kib(path):
    import korvane
    root = os.path.dirname(os.path.dirname(os.path.abspath(korvane.__file__)))
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([root] + [p for p in [env.get("PYTHONPATH")] if p])
    # Run outside any source checkout: with -c the working directory comes
    # first on sys.path, and a checkout's korvane/ holds no built modules.
    out = subprocess.run([sys.executable, "-c", _PEAK_RSS, path], capture_output=True,
                         text=True, env=env, check=True, timeout=600,
                         cwd=os.path.dirname(os.path.abspath(path)))
    return int(out.stdout.split()[-1])
