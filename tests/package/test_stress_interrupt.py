"""Ctrl-C during long calls of the columnar hit engine and of the indexed VSK
reader: the call raises KeyboardInterrupt soon, its workers stop, and the next
call gives the full answer.

As in the dict road's test, a child process makes many large calls in a row
from C (map over itertools.repeat, fed to a deque), so that no Python code
runs between two calls that could look at a pending signal; one of the calls
alone outlasts the test's patience."""

import sys

import pytest

from sigint import interrupted_report

pytestmark = pytest.mark.skipif(sys.platform == "win32", reason="needs SIGINT delivery to a child")

CHILD = r"""
import collections, itertools, json, os, sys
import numpy as np
from korvane import hits

mode, calls = sys.argv[1], 40
rng = np.random.default_rng(1)
# One event of 400 hits of 2 keys: 1.1e7 triples, of 8 key choices each.
n = 400
h = hits.Hits([0, n], np.arange(n, dtype=float), np.zeros(n), np.zeros(n),
              rng.normal(size=(n, 2, 4)), np.ones((n, 2), bool), ("p", "d"))
if mode == "best":
    args = (h, 3)
    fn = hits.best
elif mode == "combinations":  # 4.4e6 rows of 150 hits
    args = (hits.Hits([0, 150], np.zeros(150), np.zeros(150), np.zeros(150),
                      rng.normal(size=(150, 2, 4)), np.ones((150, 2), bool), ("p", "d")), 3)
    fn = hits.combinations
elif mode == "min_sqsum":
    small = hits.Hits([0, 300], np.zeros(300), np.zeros(300), np.zeros(300),
                      rng.normal(size=(300, 2, 4)), np.ones((300, 2), bool), ("p", "d"))
    args = (hits.combinations(small, 3),)
    fn = hits.min_sqsum
elif mode == "disjoint":
    b = hits.best(hits.Hits([0, 400], np.zeros(400), np.zeros(400), np.zeros(400),
                            rng.normal(size=(400, 1, 4)), np.ones((400, 1), bool), ("p",)), 3)
    args = (b, 1)
    fn = hits.disjoint
elif mode == "waves":
    from korvane import vsk
    from korvane.testing import write_vsk
    # 4,000 events of 3 channels with 40 pulses each: some hundred ms per call
    # on a slow machine, a few ms on a fast one
    pulse = [(i * 40, list(range(30))) for i in range(40)]
    write_vsk("big.vsk", [(t, [pulse] * 3) for t in range(4000)], nsamples=1600,
              channels=[0, 1, 2])
    f = vsk.open("big.vsk", index=True)
    # Enough calls to outlast the delay before the interrupt anywhere.
    calls = 2000
    # The binding's own call: no Python code runs between two of them.
    args = (0, len(f), [0, 1, 2], False, 2)
    fn = f._src.waves
elif mode == "scan_pulses":
    import operator
    from korvane import _vsk, vsk
    from korvane.testing import write_vsk
    pulse = [(i * 40, list(range(30))) for i in range(40)]
    write_vsk("big.vsk", [(t, [pulse] * 3) for t in range(4000)], nsamples=1600,
              channels=[0, 1, 2])
    # Pulses decoded while indexing, each call on a new file object, made
    # and used from C (map, methodcaller): no Python code between the calls.
    # A call takes a few ms on a fast machine: enough calls to outlast the
    # delay before the interrupt anywhere.
    calls = 2000
    fn = operator.methodcaller("scan_pulses", 0, 2**63 - 1, [0, 1, 2], 0, False, 1)
    new = lambda: _vsk.Source("big.vsk", 2**28, 2**32)
    args = (new(),)
if mode == "scan_pulses":
    want = fn(new())
    inputs = (map(_vsk.Source, itertools.repeat("big.vsk", calls), itertools.repeat(2**28),
                  itertools.repeat(2**32)),)
else:
    want = fn(*args)
    inputs = zip(*[args] * calls)
print("ready", flush=True)
last = collections.deque(maxlen=1)
try:
    last.extend(zip(itertools.count(1), map(fn, *inputs)))
    outcome = "returned"
except KeyboardInterrupt:
    outcome = "interrupted"
done = last[0][0] if last else 0
last.clear()
again = fn(new()) if mode == "scan_pulses" else fn(*args)
if mode in ("best", "combinations", "min_sqsum"):
    same = all(np.array_equal(getattr(again, k), getattr(want, k), equal_nan=True)
               for k in ("event", "members", "sums"))
elif mode == "waves":
    same = np.array_equal(again, want)
elif mode == "scan_pulses":
    same = all(np.array_equal(getattr(again, k), getattr(want, k))
               for k in ("event", "channel", "first", "length", "offset", "samples"))
else:
    same = np.array_equal(again, want)
print(json.dumps({"outcome": outcome, "done": done, "calls": calls, "same": bool(same)}))
"""


@pytest.mark.parametrize(
    "mode", ["best", "combinations", "min_sqsum", "disjoint", "waves", "scan_pulses"]
)
def test_sigint_ends_a_long_call(tmp_path, mode):
    report = interrupted_report(tmp_path, CHILD, mode, 0.3)
    assert report["outcome"] == "interrupted"
    assert report["done"] < report["calls"], "every call ran to the end before the interrupt"
    assert report["same"], "the call after the interrupt gave another answer"
