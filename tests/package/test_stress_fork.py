"""A child of fork runs the threaded calls its parent ran.

The thread runner keeps its workers from call to call. A forked child has
none of them, only their memory: it must make its own and not wait for the
parent's, nor for a lock one of them held, and get the parent's results.
"""

import os
import time
import warnings

import numpy as np
import pytest

import korvane.vsk
from korvane import hits
from korvane.testing import write_vsk

pytestmark = pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork on this platform")

TIMEOUT = 120  # seconds; only against a hang


@pytest.fixture(scope="module")
def vsk_file(tmp_path_factory):
    """About 1.6 MB of events: enough for two decoding threads."""
    rng = np.random.default_rng(3)
    events = []
    for tag in range(400):
        sections = [[(int(rng.integers(0, 500)), rng.integers(-900, 900, 1000).tolist())]]
        events.append((tag, sections * 2))
    path = tmp_path_factory.mktemp("fork") / "run.vsk"
    write_vsk(path, events, nsamples=2000, channels=(0, 3))
    return path


def hit_run(nevents=2000, n=6):
    """nevents events of n hits, each with one to three of three keys: enough
    combinations for two threads of hits.best."""
    rng = np.random.default_rng(5)
    nhits = nevents * n
    mask = rng.random((nhits, 3)) < 0.6
    mask[:, 0] = True
    return hits.Hits(
        np.arange(nevents + 1, dtype=np.int64) * n,
        1000.0 + np.arange(nhits) * 0.5,
        rng.uniform(-40, 40, nhits),
        rng.uniform(-40, 40, nhits),
        rng.normal(0.0, 5.0, (nhits, 3, 4)),
        mask,
        ("a", "b", "c"),
    )


def threaded_results(path, run):
    with korvane.vsk.open(path) as f:
        pulses = f.pulses(threads=2)
        edges = f.edges(threads=2, method="fraction")
        waves = f.read(threads=2)
    best = hits.best(run, 3, threads=2)
    return [pulses.values, edges.time, waves.waves, best.sums, best.members]


def test_a_child_of_fork_runs_threaded_calls(vsk_file):
    run = hit_run()
    want = threaded_results(vsk_file, run)  # the parent's workers now exist
    with warnings.catch_warnings():
        # Python 3.12 and later warn on any fork of a process with threads,
        # which numpy's own thread pool already makes this one.
        warnings.simplefilter("ignore", DeprecationWarning)
        pid = os.fork()
    if pid == 0:
        code = 1
        try:
            got = threaded_results(vsk_file, run)
            same = all(np.array_equal(a, b, equal_nan=True) for a, b in zip(got, want))
            code = 0 if same else 2
        finally:
            os._exit(code)
    deadline = time.monotonic() + TIMEOUT
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        if time.monotonic() > deadline:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            pytest.fail("the child of fork hangs")
        time.sleep(0.05)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, status
    # The parent's workers still serve it.
    got = threaded_results(vsk_file, run)
    assert all(np.array_equal(a, b, equal_nan=True) for a, b in zip(got, want))
