"""awkward-array interop of the columnar road; skipped without awkward-array."""

import math

import pytest

ak = pytest.importorskip("awkward")

from builders import A, B, C, D, ah, canon, hit  # noqa: E402
from korvane import hits  # noqa: E402


def test_to_awkward_has_one_list_per_event():
    h = hits.from_events([[A, B, C, D], [], [hit(5, {"p": ah(1, 2, 3, 4)})]])
    b = hits.best(h, 2)
    a = hits.to_awkward(b)
    assert ak.num(a, axis=1).tolist() == [3, 0, 0]
    assert a.key.tolist() == [["p,p", "p,p", "p,p"], [], []]
    assert a.members.tolist() == [[[0, 1], [0, 3], [1, 3]], [], []]
    assert a.pz.tolist() == [[1.0, 1.0, 0.0], [], []]
    assert a.flag.tolist() == [[2, 5, 5], [], []]


def test_flags_absent_come_out_as_none():
    h = hits.from_events([[B, hit(7, {"p": ah(0, 0, 0, 0)})]])
    assert hits.to_awkward(hits.best(h, 1)).flag.tolist() == [[None, None]]


def test_from_awkward_round_trip():
    events = [[A, B, C, D], [], [hit(9, {"d": ah(-0.0, math.inf, -1, 0.5)}, flag=-3)]]
    h = hits.from_awkward(ak.Array(events))
    assert canon(hits.to_events(h)) == canon(events)


def test_from_awkward_wants_an_awkward_array():
    with pytest.raises(TypeError, match="events must be an awkward Array"):
        hits.from_awkward([[A]])
