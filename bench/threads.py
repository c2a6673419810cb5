"""Throughput of combine on two Python threads against one."""

import threading

import hit_cases
import timing
from korvane import tessal


def thread_throughput(n, r, nkeys, calls, repeats):
    """(throughput of two threads ÷ one thread, seconds per call on one thread).

    One thread makes `calls` calls; two threads make `calls` calls each at the
    same time."""
    hits = hit_cases.event_hits(n, nkeys)

    def work():
        for _ in range(calls):
            tessal.combine(hits, r)

    def two():
        threads = [threading.Thread(target=work) for _ in range(2)]
        for th in threads:
            th.start()
        for th in threads:
            th.join()

    t = timing.compare_passes({"one": work, "two": two}, repeats)
    return 2 * t["one"] / t["two"], t["one"] / calls
