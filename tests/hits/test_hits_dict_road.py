"""The columnar road against the dict road: the same combinations in the same
order, the same sums bit for bit, the same choices where the minimum is
unique; and the columnar rules where the dict road leaves the order open."""

import itertools
import math

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from builders import A, B, C, D, ah, canon, hit
from korvane import hits, tessal

KEY_POOL = ("p", "d", "", "H+")

values = st.one_of(
    st.floats(-1e3, 1e3, allow_nan=False, width=64),
    st.sampled_from([0.0, -0.0, 1.0, -1.0, 0.1, 3.0, -3.0]),
    st.sampled_from([math.inf, -math.inf, math.nan]),
)
plain_values = st.one_of(
    st.floats(-1e3, 1e3, allow_nan=False), st.sampled_from([0.0, -0.0, 0.5, -0.5, 2.0])
)


def hit_dicts(value_strategy):
    result = st.builds(ah, value_strategy, value_strategy, value_strategy, value_strategy)
    return st.builds(
        lambda as_, flag, x: hit(0.0, as_, flag, x=x),
        st.dictionaries(st.sampled_from(KEY_POOL), result, max_size=len(KEY_POOL)),
        st.one_of(st.none(), st.integers(-(2**31), 2**31 - 1)),
        st.floats(-10, 10, allow_nan=False),
    )


def runs(value_strategy):
    return st.lists(st.lists(hit_dicts(value_strategy), max_size=6), max_size=4)


def numbered(events):
    """Distinct times, so combinations can be told apart by their hits' times."""
    t = 0.0
    for ev in events:
        for h in ev:
            t += 1.0
            h["t"] = t
    return events


white_lists = st.one_of(st.none(), st.sets(st.sampled_from(KEY_POOL + ("q",)), max_size=3))
settings_ = settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.too_slow])


@settings_
@given(runs(values), st.integers(1, 4), white_lists)
def test_combinations_equal_combine(events, r, white_list):
    events = numbered(events)
    h = hits.from_events(events)
    got = hits.to_events(hits.combinations(h, r, white_list, strict=False))
    want = [
        tessal.combine(ev, r) if white_list is None else tessal.combine(ev, r, white_list)
        for ev in events
    ]
    # Same combinations in the same order, sums compared by their repr.
    assert canon(got) == canon(want)


def sqsum(a):
    return (a["pz"] * a["pz"] + a["px"] * a["px"]) + a["py"] * a["py"]


@settings_
@given(runs(plain_values), st.integers(1, 3), white_lists, st.data())
def test_best_equals_as_minsqsum(events, r, white_list, data):
    events = numbered(events)
    h = hits.from_events(events)
    per_event = [
        tessal.combine(ev, r) if white_list is None else tessal.combine(ev, r, white_list)
        for ev in events
    ]
    names = sorted({k for combos in per_event for c in combos for k in c["as_"]})
    choice_wl = data.draw(st.one_of(st.none(), st.sets(st.sampled_from(names + ["x"]))))
    # The dict road lets names that match nothing pass.
    b = hits.best(h, r, white_list, choice_wl, strict=False)
    got = hits.to_events(b)
    for combos, mine in zip(per_event, got):
        want = (
            tessal.as_minsqsum(combos)
            if choice_wl is None
            else tessal.as_minsqsum(combos, choice_wl)
        )
        assert [canon(c["comb"]) for c in mine] == [canon(c["comb"]) for c in want]
        assert [c.get("flag") for c in mine] == [c.get("flag") for c in want]
        for source, m, w in zip(
            (c for c in combos if any(choice_wl is None or k in choice_wl for k in c["as_"])),
            mine,
            want,
        ):
            competing = [v for k, v in source["as_"].items() if choice_wl is None or k in choice_wl]
            smallest = min(sqsum(v) for v in competing)
            ((mkey, mval),) = m["as_"].items()
            ((wkey, wval),) = w["as_"].items()
            assert sqsum(mval) == sqsum(wval) == smallest
            if sum(sqsum(v) == smallest for v in competing) == 1:
                assert mkey == wkey
                assert canon(mval) == canon(wval)


@settings_
@given(runs(values), st.integers(1, 3))
def test_best_with_nan_and_inf_follows_the_nan_rule(events, r):
    # The dict road keeps a NaN met first; the columnar road keeps the
    # smallest sum that is a number, and a NaN only where every sum is NaN.
    # Wherever the dict road's answer is a number, both agree.
    events = numbered(events)
    b = hits.to_events(hits.best(hits.from_events(events), r))
    for ev, mine in zip(events, b):
        combos = tessal.combine(ev, r)
        want = tessal.as_minsqsum(combos)
        assert [canon(c["comb"]) for c in mine] == [canon(c["comb"]) for c in want]
        for source, m, w in zip(combos, mine, want):
            sums = [sqsum(v) for v in source["as_"].values()]
            numbers = [v for v in sums if not math.isnan(v)]
            ((_, mval),) = m["as_"].items()
            ((_, wval),) = w["as_"].items()
            if numbers:
                assert sqsum(mval) == min(numbers)
            else:
                assert math.isnan(sqsum(mval))
            if not math.isnan(sqsum(wval)):
                assert sqsum(mval) == sqsum(wval)


@settings_
@given(runs(values), st.integers(1, 3), white_lists, st.data())
def test_fused_best_equals_the_two_steps(events, r, white_list, data):
    h = hits.from_events(numbered(events))
    names = [",".join(p) for p in itertools.product(KEY_POOL, repeat=r)]
    choice_wl = data.draw(st.one_of(st.none(), st.sets(st.sampled_from(names), max_size=5)))
    fused = hits.best(h, r, white_list, choice_wl, strict=False)
    steps = hits.min_sqsum(
        hits.combinations(h, r, white_list, strict=False), choice_wl, strict=False
    )
    for name in ("event", "members", "flag", "flag_mask", "choice"):
        np.testing.assert_array_equal(getattr(fused, name), getattr(steps, name))
    # Bit for bit, but for the sign and payload of a NaN, which IEEE leaves to
    # the order of the operands (inf + -inf + nan may carry either NaN).
    assert same_bits_but_nan(fused.sums, steps.sums)
    assert fused.key.tolist() == steps.key.tolist()


def same_bits_but_nan(a, b):
    a, b = np.array(a, dtype=np.float64), np.array(b, dtype=np.float64)
    if a.shape != b.shape or not np.array_equal(np.isnan(a), np.isnan(b)):
        return False
    a[np.isnan(a)] = b[np.isnan(b)] = np.nan
    return a.tobytes() == b.tobytes()


def test_worked_example():
    h = hits.from_events([[A, B, C, D]], keys=("p", "d"))
    c = hits.combinations(h, 2)
    # C has no results and takes no part: hit indices 0, 1, 3.
    assert c.members.tolist() == [[0, 1], [0, 3], [1, 3]]
    assert c.row_offsets.tolist() == [0, 2, 4, 5]
    assert hits.to_events(c)[0][0]["as_"] == {"p,p": ah(1, 1, 0, 2), "d,p": ah(2, 1, 0, 5)}
    assert c.flag.tolist() == [2, 5, 5] and c.flag_mask.all()
    b = hits.best(h, 2, choice_white_list={"d,p"})
    assert b.members.tolist() == [[0, 1], [0, 3]]
    assert b.key.tolist() == ["d,p", "d,p"]
    assert b.sums.tolist() == [[2, 1, 0, 5], [2, 0, 1, 5]]
    assert len(hits.best(h, 2, {"d"})) == 0
    assert hits.best(h, 1, {"d"}).members.tolist() == [[0]]


# Few distinct values: equal sums are common, and so are sums of +-0.0, inf
# and NaN.
TRICKY = np.array([0.0, -0.0, 1.0, -1.0, 2.0, math.inf, -math.inf, math.nan])


def tricky_run(nkeys, seed):
    """Events of 0-7 hits, each with some of nkeys keys, results drawn from TRICKY."""
    rng = np.random.default_rng(seed)
    sizes = rng.integers(0, 8, 60)
    offsets = np.concatenate([[0], np.cumsum(sizes)]).astype(np.int64)
    n = int(offsets[-1])
    results = rng.choice(TRICKY, (n, nkeys, 4), p=[0.2, 0.15, 0.2, 0.15, 0.15, 0.05, 0.05, 0.05])
    return hits.Hits(
        offsets,
        np.arange(n, dtype=float),
        np.zeros(n),
        np.zeros(n),
        results,
        rng.random((n, nkeys)) < 0.6,
        tuple("k%d" % k for k in range(nkeys)),
        rng.integers(-3, 3, n).astype(np.int32),
        flag_mask=rng.random(n) < 0.5,
    )


def kept_rows(c):
    """Per combination with rows, the row the choice rule keeps: the first
    smallest sum that is a number, or the first row where all are NaN."""
    s = np.asarray(c.sums)
    with np.errstate(invalid="ignore"):
        sq = (s[:, 0] * s[:, 0] + s[:, 1] * s[:, 1]) + s[:, 2] * s[:, 2]
    combos, rows = [], []
    for j in range(len(c.event)):
        lo, hi = int(c.row_offsets[j]), int(c.row_offsets[j + 1])
        if hi == lo:
            continue
        v = sq[lo:hi]
        numbers = ~np.isnan(v)
        first = np.flatnonzero(numbers & (v == v[numbers].min()))[0] if numbers.any() else 0
        combos.append(j)
        rows.append(lo + first)
    return np.array(combos, dtype=np.int64), np.array(rows, dtype=np.int64)


# Up to 4 members the walk is written for each count; 1, 5 and 6 take the
# general one. One key a hit, two or three: the loops over a member's keys
# are padded to the event's largest count where that is small.
@pytest.mark.parametrize("nkeys", [1, 2, 3])
@pytest.mark.parametrize("r", [1, 2, 3, 4, 5, 6])
def test_best_and_min_sqsum_keep_the_rule_on_every_r(r, nkeys):
    h = tricky_run(nkeys, seed=10 * r + nkeys)
    c = hits.combinations(h, r)
    combos, rows = kept_rows(c)
    for b in (hits.best(h, r, threads=1), hits.min_sqsum(c, threads=1)):
        np.testing.assert_array_equal(b.event, c.event[combos])
        np.testing.assert_array_equal(b.members, c.members[combos])
        np.testing.assert_array_equal(b.flag, c.flag[combos])
        np.testing.assert_array_equal(b.flag_mask, c.flag_mask[combos])
        np.testing.assert_array_equal(b.choice, c.choices[rows])
        assert same_bits_but_nan(b.sums, c.sums[rows])


def one_hit(as_, keys):
    return hits.from_events([[hit(1, as_)]], keys=keys)


@pytest.mark.parametrize(
    "as_, keys, chosen",
    [
        # Equal sums: the first in key-index order wins.
        ({"p": ah(3, 0, 0, 0), "d": ah(-3, 0, 0, 0)}, ("p", "d"), "p"),
        ({"p": ah(3, 0, 0, 0), "d": ah(-3, 0, 0, 0)}, ("d", "p"), "d"),
        # ke plays no part.
        ({"a": ah(0, 0, 1, 100), "b": ah(0, 0, 2, 0)}, ("a", "b"), "a"),
        # A NaN never wins over a number, met first or later; among NaNs
        # only, the first wins.
        ({"a": ah(math.nan, 0, 0, 0), "b": ah(1, 0, 0, 0)}, ("a", "b"), "b"),
        ({"a": ah(math.nan, 0, 0, 0), "b": ah(0, math.nan, 0, 0)}, ("a", "b"), "a"),
        ({"a": ah(math.nan, 0, 0, 0), "b": ah(math.inf, 0, 0, 0)}, ("a", "b"), "b"),
        (
            {"a": ah(2, 0, 0, 0), "b": ah(0, math.nan, 0, 0), "c": ah(1, 0, 0, 0)},
            ("a", "b", "c"),
            "c",
        ),
        ({"a": ah(math.inf, 0, 0, 0)}, ("a",), "a"),
    ],
)
def test_choice_rule(as_, keys, chosen):
    h = one_hit(as_, keys)
    for b in (hits.best(h, 1), hits.min_sqsum(hits.combinations(h, 1))):
        assert b.key.tolist() == [chosen]


@pytest.mark.parametrize(
    "choice_white_list, chosen",
    [
        (None, "c"),
        # Without "a", the NaN of "b" still loses to the number of "c".
        ({"b", "c"}, "c"),
        ({"b"}, "b"),
        ({"a", "c"}, "c"),
    ],
)
def test_nan_rule_with_a_choice_white_list(choice_white_list, chosen):
    h = one_hit(
        {"a": ah(1, 0, 0, 0), "b": ah(math.nan, 0, 0, 0), "c": ah(0.5, 0, 0, 0)}, ("a", "b", "c")
    )
    c = hits.combinations(h, 1)
    for b in (
        hits.best(h, 1, choice_white_list=choice_white_list),
        hits.min_sqsum(c, choice_white_list),
    ):
        assert b.key.tolist() == [chosen]


def test_keys_with_commas_keep_every_choice():
    keys = ("a,b", "a", "c", "b,c")
    h = hits.from_events(
        [
            [
                hit(1, {"a,b": ah(1, 0, 0, 0), "a": ah(0.5, 0, 0, 0)}),
                hit(2, {"c": ah(0, 1, 0, 0), "b,c": ah(0, 0, 1, 0)}),
            ]
        ],
        keys=keys,
    )
    c = hits.combinations(h, 2)
    assert c.choices.tolist() == [[0, 2], [1, 2], [0, 3], [1, 3]]
    # (a | c) and (a | b,c) tie at 1.25; the first in choice order wins.
    assert hits.min_sqsum(c).key.tolist() == ["a,c"]
    # The joined name "a,b,c" is both (a,b | c) and (a | b,c): a white list
    # naming it lets both compete, and the second, smaller one wins.
    b = hits.best(h, 2, choice_white_list={"a,b,c"})
    assert b.choice.tolist() == [[1, 3]] and b.key.tolist() == ["a,b,c"]
    assert hits.min_sqsum(c, {"a,b,c"}).choice.tolist() == [[1, 3]]
    # The dict view keeps one entry per joined name, the first formed.
    (as_,) = [cmb["as_"] for cmb in hits.to_events(c)[0]]
    assert list(as_) == ["a,b,c", "a,c", "a,b,b,c"]
    assert as_["a,b,c"] == ah(1, 1, 0, 0)
