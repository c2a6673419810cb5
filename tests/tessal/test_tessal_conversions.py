"""korvane.tessal: module attributes, signatures, and the conversion of hit
records between Python dictionaries and the C++ records, both directions."""

import collections
import copy
import pydoc
import re
import types

import numpy as np
import pytest

import korvane.tessal as tessal
from builders import StrSub, ah
from korvane.tessal import as_minsqsum, combine, filter_duphits, zip_to_hits

SIGNATURES = [
    "zip_to_hits(t: List[float], x: List[float], y: List[float]) -> List[korvane.Hit]",
    "zip_to_hits(t: List[float], x: List[float], y: List[float], flag: List[int])"
    " -> List[korvane.Hit]",
    "combine(hits: List[korvane.Hit], r: int) -> List[korvane.CombinedHit]",
    "combine(hits: List[korvane.Hit], r: int, white_list: Set[str]) -> List[korvane.CombinedHit]",
    "as_minsqsum(hit: korvane.CombinedHit) -> korvane.CombinedHit",
    "as_minsqsum(hit: korvane.CombinedHit, white_list: Set[str]) -> korvane.CombinedHit",
    "as_minsqsum(hits: List[korvane.CombinedHit]) -> List[korvane.CombinedHit]",
    "as_minsqsum(hits: List[korvane.CombinedHit], white_list: Set[str])"
    " -> List[korvane.CombinedHit]",
    "filter_duphits(hits: List[korvane.CombinedHit]) -> List[korvane.CombinedHit]",
]


P = ah(1.0, 2.0, 3.0, 4.0)


def hit_dict(t=1.0, x=2.0, y=3.0, **extra):
    """A hit dict exactly as given: values unconverted, keys only if given."""
    return {"t": t, "x": x, "y": y, **extra}


def echo_hit(h):
    """Loads one hit and casts it back, touching no operation's rules."""
    return as_minsqsum({"comb": [h]})["comb"][0]


def echo_combined(c):
    """Loads one combined hit and casts it back; a single hit-free entry
    survives the selection unchanged."""
    return filter_duphits([c])[0]


# ---- module ----------------------------------------------------------------


def test_module_holds_all_and_the_four_functions():
    assert tessal.__all__ == ["zip_to_hits", "combine", "as_minsqsum", "filter_duphits"]
    assert tessal.__doc__ is None
    own = {name for name in vars(tessal) if not (name.startswith("__") and name.endswith("__"))}
    assert own == set(tessal.__all__)


def signatures(doc):
    found = []
    for line in doc.splitlines():
        m = re.match(r"^\s*(?:\d+\. )?(\w+\(.*\) -> .+)$", line)
        if m:
            found.append(m.group(1).strip())
    return found


def test_docstrings_list_the_nine_signatures_in_order():
    found = [sig for name in tessal.__all__ for sig in signatures(getattr(tessal, name).__doc__)]
    assert found == SIGNATURES


def test_help_shows_every_signature():
    text = pydoc.render_doc(tessal, renderer=pydoc.plaintext)
    for sig in SIGNATURES:
        assert sig in text


def test_refused_call_lists_signatures_and_arguments():
    with pytest.raises(TypeError) as info:
        combine([hit_dict()], 1.0)
    msg = str(info.value)
    assert msg.startswith("combine(): incompatible function arguments")
    for sig in SIGNATURES[2:4]:
        assert sig[len("combine") :] in msg
    assert "Invoked with" in msg


# ---- loading a hit -----------------------------------------------------------


class DictSub(dict):
    pass


ACCEPTED_HITS = [
    # (input, expected output)
    pytest.param(hit_dict(), {"t": 1.0, "x": 2.0, "y": 3.0, "as_": {}}, id="minimal"),
    pytest.param(
        DictSub(hit_dict()), {"t": 1.0, "x": 2.0, "y": 3.0, "as_": {}}, id="dict-subclass"
    ),
    pytest.param(
        collections.OrderedDict(hit_dict()),
        {"t": 1.0, "x": 2.0, "y": 3.0, "as_": {}},
        id="ordered-dict",
    ),
    pytest.param(
        hit_dict(1, 2, -3), {"t": 1.0, "x": 2.0, "y": -3.0, "as_": {}}, id="ints-for-floats"
    ),
    pytest.param(
        hit_dict(np.float64(0.5), np.float32(0.25), np.int64(7)),
        {"t": 0.5, "x": 0.25, "y": 7.0, "as_": {}},
        id="numpy-scalars",
    ),
    pytest.param(
        hit_dict(z=1, comb=[], pz=5.0, as__=None),
        {"t": 1.0, "x": 2.0, "y": 3.0, "as_": {}},
        id="extra-keys-dropped",
    ),
    pytest.param(
        hit_dict(flag=2**31 - 1),
        {"t": 1.0, "x": 2.0, "y": 3.0, "as_": {}, "flag": 2**31 - 1},
        id="flag-max",
    ),
    pytest.param(
        hit_dict(flag=-(2**31)),
        {"t": 1.0, "x": 2.0, "y": 3.0, "as_": {}, "flag": -(2**31)},
        id="flag-min",
    ),
    pytest.param(
        hit_dict(flag=np.int32(-5)),
        {"t": 1.0, "x": 2.0, "y": 3.0, "as_": {}, "flag": -5},
        id="flag-numpy-int",
    ),
    pytest.param(hit_dict(as_={}), {"t": 1.0, "x": 2.0, "y": 3.0, "as_": {}}, id="empty-as"),
    pytest.param(
        hit_dict(as_={"p": {"pz": 1, "px": 0, "py": -2, "ke": 3}}),
        {"t": 1.0, "x": 2.0, "y": 3.0, "as_": {"p": ah(1.0, 0.0, -2.0, 3.0)}},
        id="ints-in-result",
    ),
    pytest.param(
        hit_dict(as_=DictSub(p=DictSub(P, extra=1))),
        {"t": 1.0, "x": 2.0, "y": 3.0, "as_": {"p": P}},
        id="subclass-map-and-result",
    ),
    pytest.param(
        hit_dict(as_={b"p": P, "d": P}),
        {"t": 1.0, "x": 2.0, "y": 3.0, "as_": {"p": P, "d": P}},
        id="bytes-key",
    ),
    pytest.param(
        hit_dict(as_={"é,ß": P, "": P}),
        {"t": 1.0, "x": 2.0, "y": 3.0, "as_": {"é,ß": P, "": P}},
        id="unicode-and-empty-key",
    ),
    pytest.param(
        {
            StrSub("t"): 1.0,
            "x": 2.0,
            "y": 3.0,
            "".join(["as", "_"]): {
                "p": {"".join(["p", "z"]): 1.0, "px": 2.0, StrSub("py"): 3.0, "ke": 4.0}
            },
            "".join(["fl", "ag"]): 6,
        },
        {"t": 1.0, "x": 2.0, "y": 3.0, "as_": {"p": P}, "flag": 6},
        id="keys-made-at-run-time",
    ),
    pytest.param(
        hit_dict(as_={"é".encode(): P}),
        {"t": 1.0, "x": 2.0, "y": 3.0, "as_": {"é": P}},
        id="utf8-bytes-key",
    ),
]


@pytest.mark.parametrize("given, expected", ACCEPTED_HITS)
def test_hit_converts(given, expected):
    got = echo_hit(given)
    assert got == expected
    assert [type(got[k]) for k in ("t", "x", "y")] == [float] * 3
    for result in got["as_"].values():
        assert all(type(v) is float for v in result.values())
    if "flag" in got:
        assert type(got["flag"]) is int


REFUSED_HITS = [
    pytest.param(None, id="none"),
    pytest.param([("t", 1.0), ("x", 2.0), ("y", 3.0)], id="pairs"),
    pytest.param(types.MappingProxyType(hit_dict()), id="mapping-not-dict"),
    pytest.param({"x": 2.0, "y": 3.0}, id="no-t"),
    pytest.param({"t": 1.0, "y": 3.0}, id="no-x"),
    pytest.param({"t": 1.0, "x": 2.0}, id="no-y"),
    pytest.param(hit_dict(t=None), id="t-none"),
    pytest.param(hit_dict(x="2.0"), id="x-str"),
    pytest.param(hit_dict(y=1j), id="y-complex"),
    pytest.param(hit_dict(as_=None), id="as-none"),
    pytest.param(hit_dict(as_=[("p", P)]), id="as-list"),
    pytest.param(hit_dict(as_={"p": None}), id="result-none"),
    pytest.param(hit_dict(as_={"p": {"pz": 1.0, "px": 2.0, "py": 3.0}}), id="result-no-ke"),
    pytest.param(hit_dict(as_={"p": {**P, "pz": None}}), id="result-pz-none"),
    pytest.param(hit_dict(as_={"p": types.MappingProxyType(P)}), id="result-mapping-not-dict"),
    pytest.param(hit_dict(as_={1: P}), id="int-key"),
    pytest.param(hit_dict(as_={("p",): P}), id="tuple-key"),
    pytest.param(hit_dict(as_={"\ud800": P}), id="unencodable-key"),
    pytest.param(hit_dict(flag=None), id="flag-none"),
    pytest.param(hit_dict(flag=1.0), id="flag-float"),
    pytest.param(hit_dict(flag=np.float64(1.0)), id="flag-numpy-float"),
    pytest.param(hit_dict(flag="1"), id="flag-str"),
    pytest.param(hit_dict(flag=2**31), id="flag-above"),
    pytest.param(hit_dict(flag=-(2**31) - 1), id="flag-below"),
    pytest.param(hit_dict(flag=2**64), id="flag-huge"),
]


@pytest.mark.parametrize("given", REFUSED_HITS)
def test_hit_does_not_convert(given):
    with pytest.raises(TypeError):
        echo_hit(given)
    with pytest.raises(TypeError):
        combine([hit_dict(as_={"p": P}), given], 1)


def test_one_bad_element_refuses_the_whole_sequence():
    good = hit_dict(as_={"p": P})
    with pytest.raises(TypeError):
        combine([good, good, hit_dict(flag=1.5)], 1)


@pytest.mark.parametrize(
    "first, second, expected",
    [
        ("p", b"p", ah(1.0, 0.0, 0.0, 0.0)),
        (b"p", "p", ah(1.0, 0.0, 0.0, 0.0)),
    ],
)
def test_str_and_bytes_key_with_same_bytes_first_wins(first, second, expected):
    as_ = {first: ah(1.0, 0.0, 0.0, 0.0), second: ah(2.0, 0.0, 0.0, 0.0)}
    assert echo_hit(hit_dict(as_=as_))["as_"] == {"p": expected}
    got = as_minsqsum({"comb": [], "as_": dict(reversed(list(as_.items())))})
    assert got["as_"] == {"p": ah(2.0, 0.0, 0.0, 0.0)}


# ---- loading a combined hit ----------------------------------------------------

ACCEPTED_COMBINED = [
    pytest.param({"comb": []}, {"comb": [], "as_": {}}, id="minimal"),
    pytest.param(
        DictSub(comb=(hit_dict(), hit_dict(t=5))),
        {"comb": [echo_hit(hit_dict()), echo_hit(hit_dict(t=5))], "as_": {}},
        id="subclass-tuple-comb",
    ),
    pytest.param(
        {"comb": [hit_dict(flag=3)], "as_": {"p": P}, "flag": -1, "t": 9.0},
        {"comb": [echo_hit(hit_dict(flag=3))], "as_": {"p": P}, "flag": -1},
        id="full-extra-key",
    ),
]


@pytest.mark.parametrize("given, expected", ACCEPTED_COMBINED)
def test_combined_hit_converts(given, expected):
    assert echo_combined(given) == expected


REFUSED_COMBINED = [
    pytest.param(None, id="none"),
    pytest.param([hit_dict()], id="list"),
    pytest.param({}, id="no-comb"),
    pytest.param({"comb": None}, id="comb-none"),
    pytest.param({"comb": hit_dict()}, id="comb-dict"),
    pytest.param({"comb": "tx"}, id="comb-str"),
    pytest.param({"comb": {hit_dict()["t"]}}, id="comb-set"),
    pytest.param({"comb": [None]}, id="comb-none-member"),
    pytest.param({"comb": [{"t": 1.0}]}, id="comb-bad-member"),
    pytest.param({"comb": [], "as_": None}, id="as-none"),
    pytest.param({"comb": [], "as_": {"p,p": {"pz": 1.0}}}, id="as-bad-result"),
    pytest.param({"comb": [], "flag": None}, id="flag-none"),
    pytest.param({"comb": [], "flag": 2.0}, id="flag-float"),
    pytest.param({"comb": [], "flag": 2**31}, id="flag-above"),
]


@pytest.mark.parametrize("given", REFUSED_COMBINED)
def test_combined_hit_does_not_convert(given):
    with pytest.raises(TypeError):
        filter_duphits([given])
    with pytest.raises(TypeError):
        as_minsqsum(hits=[given])


# ---- sequences and white lists -------------------------------------------------


def test_any_sequence_of_hits_converts_like_a_list():
    hits = [hit_dict(t=1.0, as_={"p": P}), hit_dict(t=2.0, as_={"p": P})]
    expected = combine(hits, 2)
    assert combine(tuple(hits), 2) == expected
    assert combine(collections.UserList(hits), 2) == expected


@pytest.mark.parametrize(
    "hits",
    [
        pytest.param(None, id="none"),
        pytest.param(hit_dict(as_={"p": P}), id="dict"),
        pytest.param((h for h in [hit_dict(as_={"p": P})]), id="generator"),
        pytest.param({1: hit_dict(as_={"p": P})}, id="int-keyed-dict"),
        pytest.param("hits", id="str"),
    ],
)
def test_non_sequence_of_hits_does_not_convert(hits):
    with pytest.raises(TypeError):
        combine(hits, 1)


class SetSub(set):
    pass


@pytest.mark.parametrize(
    "white_list, kept",
    [
        (set(), 0),
        ({"p"}, 1),
        ({b"p"}, 1),
        ({"p", b"d", "zz"}, 2),
        (SetSub({"d"}), 1),
    ],
)
def test_white_list_set_converts(white_list, kept):
    hits = [
        hit_dict(t=1.0, as_={"p": P}),
        hit_dict(t=2.0, as_={"d": P}),
        hit_dict(t=3.0, as_={"q": P}),
    ]
    assert len(combine(hits, 1, white_list)) == kept


@pytest.mark.parametrize(
    "white_list",
    [
        pytest.param(frozenset({"p"}), id="frozenset"),
        pytest.param(["p"], id="list"),
        pytest.param(("p",), id="tuple"),
        pytest.param({"p": 1}, id="dict"),
        pytest.param("p", id="str"),
        pytest.param(None, id="none"),
        pytest.param({1}, id="int-element"),
        pytest.param({"p", None}, id="none-element"),
    ],
)
def test_white_list_other_than_set_does_not_convert(white_list):
    hits = [hit_dict(as_={"p": P})]
    with pytest.raises(TypeError):
        combine(hits, 1, white_list)
    with pytest.raises(TypeError):
        as_minsqsum({"comb": hits, "as_": {"p": P}}, white_list)


# ---- arrays of times and positions -------------------------------------------


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda v: np.array(v, dtype=np.float64), id="float64"),
        pytest.param(lambda v: np.array(v, dtype=np.int64), id="int64"),
        pytest.param(lambda v: np.array(v, dtype=np.int32), id="int32"),
        pytest.param(lambda v: np.array(v, dtype=np.float32), id="float32"),
        pytest.param(lambda v: np.array(v, dtype=">f8"), id="big-endian-float64"),
        pytest.param(
            lambda v: np.repeat(np.array(v, dtype=np.float64), 2)[::2], id="strided-slice"
        ),
        pytest.param(lambda v: np.array(v[::-1], dtype=np.float64)[::-1], id="reversed-view"),
        pytest.param(lambda v: np.array([v, v], dtype=np.float64).T[:, 0], id="column-of-2d"),
        pytest.param(lambda v: memoryview(np.array(v, dtype=np.float64)), id="memoryview"),
        pytest.param(lambda v: tuple(v), id="tuple"),
        pytest.param(lambda v: range(int(v[0]), int(v[0]) + 3), id="range"),
    ],
)
def test_numeric_arrays_for_times_and_positions(make):
    t, x, y = make([1.0, 2.0, 3.0]), make([4.0, 5.0, 6.0]), make([-7.0, 8.0, 9.0])
    got = zip_to_hits(t, x, y)
    assert [(h["t"], h["x"], h["y"]) for h in got] == [
        (float(a), float(b), float(c)) for a, b, c in zip(t, x, y)
    ]
    assert all(type(h[k]) is float for h in got for k in ("t", "x", "y"))
    assert got == zip_to_hits(list(map(float, t)), list(map(float, x)), list(map(float, y)))


def test_float32_values_are_widened_exactly():
    t = np.array([0.1, 1 / 3], dtype=np.float32)
    got = zip_to_hits(t, t, t)
    assert [h["t"] for h in got] == [float(v) for v in t]
    assert got[0]["t"] != 0.1


@pytest.mark.parametrize(
    "flag", [np.array([7, -8], dtype=np.int32), np.array([7, -8], dtype=np.int64), (7, -8)]
)
def test_integer_arrays_for_flags(flag):
    got = zip_to_hits([0.0, 1.0], [0.0, 1.0], [0.0, 1.0], flag)
    assert [h["flag"] for h in got] == [7, -8]


@pytest.mark.parametrize(
    "t, flag",
    [
        pytest.param(np.zeros((2, 2)), [1, 2], id="2d-times"),
        pytest.param(np.zeros(2), np.array([1.0, 2.0]), id="float-flags"),
        pytest.param(np.zeros(2), np.array([1, 2**31], dtype=np.int64), id="flag-out-of-range"),
        pytest.param(np.array(["a", "b"]), [1, 2], id="str-array"),
        pytest.param(b"ab", [1, 2], id="bytes"),
        pytest.param("ab", [1, 2], id="str"),
        pytest.param(np.float64(1.0), [1], id="scalar"),
    ],
)
def test_unusable_arrays_do_not_convert(t, flag):
    with pytest.raises(TypeError):
        zip_to_hits(t, [0.0, 0.0], [0.0, 0.0], flag)


# ---- casting -----------------------------------------------------------------


def test_output_keys_come_in_fixed_order():
    given = {
        "y": 3.0,
        "flag": 4,
        "as_": {"p": {"ke": 1.0, "py": 2.0, "px": 3.0, "pz": 4.0}},
        "x": 2.0,
        "t": 1.0,
    }
    flagged = echo_hit(given)
    assert list(flagged) == ["t", "x", "y", "as_", "flag"]
    assert list(flagged["as_"]["p"]) == ["pz", "px", "py", "ke"]
    unflagged = echo_hit({k: v for k, v in given.items() if k != "flag"})
    assert list(unflagged) == ["t", "x", "y", "as_"]

    combined = echo_combined({"flag": 1, "as_": {"p": P}, "comb": [given]})
    assert list(combined) == ["comb", "as_", "flag"]
    assert list(combined["comb"][0]) == ["t", "x", "y", "as_", "flag"]
    assert list(echo_combined({"as_": {}, "comb": []})) == ["comb", "as_"]


def test_invalid_utf8_key_raises_on_the_way_out():
    with pytest.raises(UnicodeDecodeError):
        echo_hit(hit_dict(as_={b"\xff": P}))
    with pytest.raises(UnicodeDecodeError):
        as_minsqsum({"comb": [], "as_": {b"p\xc3": P}})
    # Accepted on the way in: a combination that drops the key casts fine.
    assert as_minsqsum({"comb": [], "as_": {b"\xff": P}}, {"other"}) == {"comb": [], "as_": {}}


def test_returned_hits_feed_back_unchanged():
    hits = zip_to_hits(
        [0.5, -0.0, float("inf")],
        [1.0, 2.0, 3.0],
        [float("nan"), 4.0, 5.0],
        [7, -(2**31), 2**31 - 1],
    )
    for h, k in zip(hits, ("a", "b", "c")):
        h["as_"] = {k: ah(1.0, -0.0, float("-inf"), 2.5)}
    again = [echo_hit(h) for h in hits]
    assert repr(again) == repr(hits)

    combined = combine(hits, 2)
    assert repr([echo_combined(c) for c in combined]) == repr(combined)


def test_results_are_new_objects():
    h = hit_dict(as_={"p": P}, flag=1)
    c = {"comb": [h], "as_": {"p": P}, "flag": 2}
    [got] = filter_duphits([c])
    assert got == c and got is not c
    assert got["comb"] is not c["comb"] and got["comb"][0] is not h
    assert got["as_"] is not c["as_"] and got["as_"]["p"] is not P
    assert got["comb"][0]["as_"] is not h["as_"]


# ---- the caller's objects ------------------------------------------------------


def _rich_hits():
    return [
        DictSub(
            t=1,
            x=2.0,
            y=3.0,
            as_={"p": DictSub(P), b"d": {"pz": 1, "px": 2, "py": 3, "ke": 4}},
            flag=5,
            z=[1],
        ),
        hit_dict(t=2.0, as_=collections.OrderedDict(p=ah(-0.0, 1.0, 2.0, 3.0))),
        hit_dict(t=3.0, as_={}, flag=7),
        hit_dict(t=1.0, x=9.0, as_={"q": P}),
    ]


CALLS = [
    pytest.param(lambda: (zip_to_hits, [1, 2.0], (3.0, 4.0), [5.0, 6.0, 7.0]), id="zip"),
    pytest.param(lambda: (zip_to_hits, [1, 2.0], (3.0, 4.0), [5.0, 6.0], [1, 2]), id="zip-flag"),
    pytest.param(lambda: (combine, _rich_hits(), 2), id="combine"),
    pytest.param(lambda: (combine, tuple(_rich_hits()), 1, SetSub({"p", b"q"})), id="combine-wl"),
    pytest.param(
        lambda: (as_minsqsum, {"comb": _rich_hits(), "as_": {"p,p": P, "q": P}, "flag": 1}),
        id="minsqsum-one",
    ),
    pytest.param(
        lambda: (as_minsqsum, {"comb": _rich_hits(), "as_": {"p,p": P}}, {"p,p"}),
        id="minsqsum-one-wl",
    ),
    pytest.param(
        lambda: (as_minsqsum, [{"comb": _rich_hits()[:1], "as_": {"p": P, "d": P}}]),
        id="minsqsum-seq",
    ),
    pytest.param(
        lambda: (as_minsqsum, [{"comb": [], "as_": {"p": P}}], {"p"}), id="minsqsum-seq-wl"
    ),
    pytest.param(
        lambda: (
            filter_duphits,
            [{"comb": _rich_hits()[:2], "as_": {"p": P}}, {"comb": _rich_hits()[3:], "flag": 4}],
        ),
        id="filter",
    ),
]


@pytest.mark.parametrize("call", CALLS)
def test_arguments_are_left_unchanged(call):
    fn, *args = call()
    before = copy.deepcopy(args)
    fn(*args)
    assert typed_repr(args) == typed_repr(before)
    assert args == before


def typed_repr(obj):
    """repr with every container's type and every value's repr (so 1 differs
    from 1.0), sets listed sorted: a copied set may iterate in another order."""
    if isinstance(obj, (set, frozenset)):
        return f"{type(obj).__name__}{{{', '.join(sorted(map(typed_repr, obj)))}}}"
    if isinstance(obj, dict):
        items = ", ".join(f"{typed_repr(k)}: {typed_repr(v)}" for k, v in obj.items())
        return f"{type(obj).__name__}{{{items}}}"
    if isinstance(obj, (list, tuple)):
        return f"{type(obj).__name__}[{', '.join(map(typed_repr, obj))}]"
    return repr(obj)
