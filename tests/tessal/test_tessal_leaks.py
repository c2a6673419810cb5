"""Failing calls of the hit module leave nothing behind: a result that cannot
be finished (an analysis key that is not valid UTF-8) is freed with everything
built for it."""

import gc
import sys
import tracemalloc

import pytest

from builders import ah, combined, hit
from korvane.tessal import as_minsqsum, combine, filter_duphits

P = ah(1, 2, 3, 4)
# A valid hit first, so that some of the result is built before the key that
# fails to decode is met.
GOOD = hit(1, {"p": P, "q": P}, flag=3)
BAD = hit(2, {b"\xff": P}, flag=4)
BAD_COMBINED = combined([GOOD, BAD], {b"\xff": P, "p": P}, flag=4)

CALLS = [
    pytest.param(lambda: combine([GOOD, BAD], 1), id="combine"),
    pytest.param(lambda: combine([GOOD, BAD], 2, {"p", b"\xff"}), id="combine-white-list"),
    pytest.param(lambda: as_minsqsum(BAD_COMBINED), id="as_minsqsum-one"),
    pytest.param(
        lambda: as_minsqsum([combined([GOOD], {"p": P}), BAD_COMBINED]), id="as_minsqsum-list"
    ),
    pytest.param(lambda: filter_duphits([BAD_COMBINED]), id="filter_duphits"),
]

KEYS = [sys.intern(k) for k in ("t", "x", "y", "as_", "flag", "comb", "pz", "px", "py", "ke")]


def refcounts():
    return [sys.getrefcount(k) for k in KEYS]


def fail(call, times):
    raised = 0
    for _ in range(times):
        try:
            call()
        except UnicodeDecodeError:
            raised += 1
    assert raised == times
    # Exceptions and their tracebacks form cycles: free them before measuring.
    gc.collect()


@pytest.mark.parametrize("call", CALLS)
def test_failing_cast_frees_the_part_built_result(call):
    fail(call, 10)  # first-use allocations: the interned keys, caches
    before = refcounts()
    fail(call, 300)
    assert refcounts() == before

    tracemalloc.start()
    try:
        fail(call, 50)
        start = tracemalloc.get_traced_memory()[0]
        fail(call, 2000)
        growth = tracemalloc.get_traced_memory()[0] - start
    finally:
        tracemalloc.stop()
    # One leaked dict per call would be hundreds of kilobytes here.
    assert growth < 20_000
