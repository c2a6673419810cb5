"""Ctrl-C during a long call of the hit module: the call raises
KeyboardInterrupt instead of returning, and leaves nothing behind.

A child process makes many large calls in a row from C (map over
itertools.repeat, fed to a deque), so that between two calls no Python code
runs that could look at a pending signal. If the calls did not check for
signals themselves, every call would complete and the interrupt would only be
seen after the last one."""

import sys

import pytest

from sigint import interrupted_report

pytestmark = pytest.mark.skipif(sys.platform == "win32", reason="needs SIGINT delivery to a child")

CHILD = r"""
import collections, gc, itertools, json, random, sys
from korvane.tessal import as_minsqsum, combine

mode, calls = sys.argv[1], 20
rng = random.Random(1)
hits = [{"t": float(i), "x": 0.0, "y": 0.0,
         "as_": {k: {"pz": rng.random(), "px": 0.0, "py": 0.0, "ke": 1.0} for k in ("H+", "C+")}}
        for i in range(50)]
if mode == "combine":     # mostly building the result
    work = map(combine, itertools.repeat(hits, calls), itertools.repeat(3))
else:                     # mostly loading the argument: the result is empty
    big = combine(hits, 3)
    work = map(as_minsqsum, itertools.repeat(big, calls), itertools.repeat(set()))
combine(hits[:3], 3)      # first use: the module's own key strings
pz = sys.intern("pz")
refs = sys.getrefcount(pz)
last = collections.deque(maxlen=1)
print("ready", flush=True)
try:
    last.extend(zip(itertools.count(1), work))
    outcome = "returned"
except KeyboardInterrupt:
    outcome = "interrupted"
done = last[0][0] if last else 0
last.clear()
gc.collect()
print(json.dumps({"outcome": outcome, "done": done, "calls": calls, "gc": gc.isenabled(),
                  "refs": sys.getrefcount(pz) - refs}))
"""


@pytest.mark.parametrize("mode", ["combine", "load"], ids=["casting", "loading"])
def test_sigint_ends_a_long_call(tmp_path, mode):
    report = interrupted_report(tmp_path, CHILD, mode, 0.5)
    assert report["outcome"] == "interrupted"
    assert report["done"] < report["calls"], "every call ran to the end before the interrupt"
    assert report["gc"] is True
    assert report["refs"] == 0, "objects of the interrupted call were kept"
