"""The cyclic garbage collector and the hit module: no collection runs while a
result is built, and the collector's state is as the caller left it after
every call, whether it returned or raised."""

import gc

import pytest

from builders import ah, combined, hit
from korvane.tessal import as_minsqsum, combine, filter_duphits, zip_to_hits

P = ah(1, 2, 3, 4)
EVENT = [hit(t, {"p": P, "d": P}, flag=t) for t in range(20)]
BAD = hit(99, {b"\xff": P})

CALLS = [
    pytest.param(lambda: zip_to_hits([1.0, 2.0], [0.0, 0.0], [0.0, 0.0]), id="zip_to_hits"),
    pytest.param(lambda: combine(EVENT, 3), id="combine"),
    pytest.param(lambda: as_minsqsum(combined(EVENT[:3], {"p": P})), id="as_minsqsum"),
    pytest.param(lambda: filter_duphits([combined(EVENT[:3], {"p": P})]), id="filter_duphits"),
]
FAILING = [
    pytest.param(lambda: combine([EVENT[0], BAD], 1), UnicodeDecodeError, id="key-not-utf8"),
    pytest.param(lambda: combine(EVENT, 0), IndexError, id="operation-raises"),
    pytest.param(lambda: combine(EVENT, 3.0), TypeError, id="no-overload"),
    pytest.param(
        lambda: as_minsqsum([combined([BAD], {b"\xff": P})]),
        UnicodeDecodeError,
        id="as_minsqsum-key-not-utf8",
    ),
]


@pytest.fixture
def collector():
    """Restores the collector's state and thresholds after the test."""
    enabled = gc.isenabled()
    thresholds = gc.get_threshold()
    yield
    gc.set_threshold(*thresholds)
    (gc.enable if enabled else gc.disable)()


@pytest.mark.parametrize("enabled", [True, False], ids=["on", "off"])
@pytest.mark.parametrize("call", CALLS)
def test_state_kept_after_a_call(collector, call, enabled):
    (gc.enable if enabled else gc.disable)()
    call()
    assert gc.isenabled() is enabled


@pytest.mark.parametrize("enabled", [True, False], ids=["on", "off"])
@pytest.mark.parametrize("call, error", FAILING)
def test_state_kept_after_a_failing_call(collector, call, error, enabled):
    (gc.enable if enabled else gc.disable)()
    with pytest.raises(error):
        call()
    assert gc.isenabled() is enabled


def test_no_collection_while_a_result_is_built(collector):
    # With a threshold of 10 the 1,140 combinations, tens of thousands of new
    # dicts and lists, would set off thousands of collections.
    started = []

    def count(phase, info):
        if phase == "start":
            started.append(info["generation"])

    gc.collect()
    gc.set_threshold(10, 1, 1)
    gc.callbacks.append(count)
    try:
        result = combine(EVENT, 3)
    finally:
        gc.callbacks.remove(count)
    assert len(result) == 1140
    # One young-generation pass may follow once the collector is back on.
    assert len(started) <= 1, started
