"""zip_to_hits: hits from parallel arrays of times, positions and flags."""

import pytest

from korvane.tessal import zip_to_hits


def test_example_event():
    assert zip_to_hits([0.5, 1.5], [1.0, 2.0], [3.0, 4.0], [7, 8]) == [
        {"t": 0.5, "x": 1.0, "y": 3.0, "as_": {}, "flag": 7},
        {"t": 1.5, "x": 2.0, "y": 4.0, "as_": {}, "flag": 8},
    ]


def test_without_flags_hits_have_no_flag_key():
    got = zip_to_hits([0.5, 1.5], [1.0, 2.0], [3.0, 4.0])
    assert got == [
        {"t": 0.5, "x": 1.0, "y": 3.0, "as_": {}},
        {"t": 1.5, "x": 2.0, "y": 4.0, "as_": {}},
    ]
    assert [list(h) for h in got] == [["t", "x", "y", "as_"]] * 2


def arrays(*lengths):
    """Arrays whose values tell their array and position apart."""
    return [[10.0 * (k + 1) + i for i in range(n)] for k, n in enumerate(lengths[:3])] + [
        [100 + i for i in range(n)] for n in lengths[3:]
    ]


@pytest.mark.parametrize(
    "lengths, count",
    [
        ((3, 5, 4), 3),
        ((5, 3, 4), 3),
        ((5, 4, 3), 3),
        ((4, 4, 4, 2), 2),
        ((2, 4, 4, 4), 2),
        ((4, 4, 4, 6), 4),
        ((0, 4, 4), 0),
        ((4, 4, 0), 0),
        ((4, 4, 4, 0), 0),
        ((0, 0, 0, 0), 0),
    ],
)
def test_shortest_array_bounds_the_result(lengths, count):
    args = arrays(*lengths)
    got = zip_to_hits(*args)
    assert len(got) == count
    for i, h in enumerate(got):
        assert (h["t"], h["x"], h["y"]) == (10.0 + i, 20.0 + i, 30.0 + i)
        assert h["as_"] == {}
        if len(args) == 4:
            assert h["flag"] == 100 + i
        else:
            assert "flag" not in h


def test_values_are_taken_unchanged():
    values = [-0.0, float("inf"), float("-inf"), 5e-324, 1.7976931348623157e308, 0.1]
    got = zip_to_hits(values, values[::-1], values, [0, -1, 2**31 - 1, -(2**31), 3, 3])
    assert repr([h["t"] for h in got]) == repr(values)
    assert repr([h["x"] for h in got]) == repr(values[::-1])
    assert [h["flag"] for h in got] == [0, -1, 2**31 - 1, -(2**31), 3, 3]
    nan = zip_to_hits([float("nan")], [0.0], [0.0])[0]["t"]
    assert nan != nan


def test_integers_become_floats():
    [h] = zip_to_hits([1], [2], [-3], [4])
    assert (h["t"], h["x"], h["y"]) == (1.0, 2.0, -3.0)
    assert all(type(h[k]) is float for k in ("t", "x", "y"))
    assert type(h["flag"]) is int


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda: zip_to_hits(t=[1.0], x=[2.0], y=[3.0]), id="keywords"),
        pytest.param(lambda: zip_to_hits(y=[3.0], x=[2.0], t=[1.0]), id="keywords-reordered"),
        pytest.param(lambda: zip_to_hits([1.0], [2.0], y=[3.0]), id="mixed"),
    ],
)
def test_keyword_calls_without_flags(call):
    assert call() == [{"t": 1.0, "x": 2.0, "y": 3.0, "as_": {}}]


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda: zip_to_hits(t=[1.0], x=[2.0], y=[3.0], flag=[4]), id="keywords"),
        pytest.param(
            lambda: zip_to_hits(flag=[4], y=[3.0], t=[1.0], x=[2.0]), id="keywords-reordered"
        ),
        pytest.param(lambda: zip_to_hits([1.0], [2.0], [3.0], flag=[4]), id="mixed"),
    ],
)
def test_keyword_calls_with_flags(call):
    assert call() == [{"t": 1.0, "x": 2.0, "y": 3.0, "as_": {}, "flag": 4}]


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda: zip_to_hits([1.0], [2.0]), id="too-few"),
        pytest.param(lambda: zip_to_hits([1.0], [2.0], [3.0], [4], [5]), id="too-many"),
        pytest.param(lambda: zip_to_hits(t=[1.0], x=[2.0], z=[3.0]), id="unknown-keyword"),
        pytest.param(lambda: zip_to_hits([1.0], [2.0], [3.0], flags=[4]), id="misspelt-flag"),
        pytest.param(lambda: zip_to_hits(None, [2.0], [3.0]), id="none-array"),
        pytest.param(lambda: zip_to_hits([None], [2.0], [3.0]), id="none-element"),
        pytest.param(lambda: zip_to_hits(["1.0"], [2.0], [3.0]), id="str-element"),
        pytest.param(lambda: zip_to_hits([1.0], [2.0], [3.0], [1.0]), id="float-flag"),
        pytest.param(lambda: zip_to_hits([1.0], [2.0], [3.0], [2**31]), id="flag-above"),
        pytest.param(lambda: zip_to_hits([1.0], [2.0], [3.0], [-(2**31) - 1]), id="flag-below"),
        pytest.param(lambda: zip_to_hits([1.0], [2.0], [3.0], [None]), id="none-flag"),
        pytest.param(lambda: zip_to_hits([1.0, "x"], [2.0], [3.0]), id="bad-element-past-end"),
        pytest.param(lambda: zip_to_hits([1.0], [2.0], [3.0], [1, 1.5]), id="bad-flag-past-end"),
        pytest.param(lambda: zip_to_hits([1.0], [2.0], [3.0], [1, 2**40]), id="big-flag-past-end"),
        pytest.param(lambda: zip_to_hits({1.0}, [2.0], [3.0]), id="set"),
    ],
)
def test_refused_calls(call):
    with pytest.raises(TypeError):
        call()
