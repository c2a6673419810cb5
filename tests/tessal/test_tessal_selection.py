"""as_minsqsum (the result of smallest squared momentum per combination) and
filter_duphits (combinations that share no hit, chosen in random order)."""

import collections
import copy
import itertools

import pytest

from builders import A, B, D, ah, canon, combined, hit
from korvane.tessal import as_minsqsum, combine, filter_duphits

INF, NAN = float("inf"), float("nan")


AB = combined([A, B], {"p,p": ah(1, 1, 0, 2), "d,p": ah(2, 1, 0, 5)}, 2)
AD = combined([A, D], {"p,p": ah(1, 0, 1, 2), "d,p": ah(2, 0, 1, 5)}, 5)
BD = combined([B, D], {"p,p": ah(0, 1, 1, 2)}, 5)


def only(c, key):
    return combined(c["comb"], {key: c["as_"][key]}, c.get("flag"))


# ---- as_minsqsum ---------------------------------------------------------------


@pytest.mark.parametrize(
    "given, white_list, expected",
    [
        (AB, None, only(AB, "p,p")),
        (AD, None, only(AD, "p,p")),
        (BD, None, BD),
        (AB, {"d,p"}, only(AB, "d,p")),
        (AD, {"d,p"}, only(AD, "d,p")),
        (BD, {"d,p"}, combined(BD["comb"], {}, 5)),
        (AB, {"p"}, combined(AB["comb"], {}, 2)),
        (AB, set(), combined(AB["comb"], {}, 2)),
        (AB, {"p,p", "d,p"}, only(AB, "p,p")),
        (combined([A], {}), None, combined([A], {})),
    ],
)
def test_one_combination(given, white_list, expected):
    if white_list is None:
        assert as_minsqsum(given) == expected
        assert as_minsqsum(hit=given) == expected
    else:
        assert as_minsqsum(given, white_list) == expected
        assert as_minsqsum(hit=given, white_list=white_list) == expected
        assert as_minsqsum(white_list=white_list, hit=given) == expected


@pytest.mark.parametrize(
    "given, white_list, expected",
    [
        ([AB, AD, BD], None, [only(AB, "p,p"), only(AD, "p,p"), BD]),
        ([AB, AD, BD], {"d,p"}, [only(AB, "d,p"), only(AD, "d,p")]),
        ([BD, AB, BD, AD], {"d,p"}, [only(AB, "d,p"), only(AD, "d,p")]),
        ([AB, AD, BD], {"p"}, []),
        ([AB, combined([A], {}), BD], None, [only(AB, "p,p"), BD]),
        ([], None, []),
        ([], {"p,p"}, []),
    ],
)
def test_sequence(given, white_list, expected):
    if white_list is None:
        assert as_minsqsum(given) == expected
        assert as_minsqsum(hits=given) == expected
        assert as_minsqsum(tuple(given)) == expected
    else:
        assert as_minsqsum(given, white_list) == expected
        assert as_minsqsum(hits=given, white_list=white_list) == expected


def test_example_from_combine():
    event = [A, B, hit(3, {}, flag=7), D]
    assert as_minsqsum(combine(event, 2)) == [only(AB, "p,p"), only(AD, "p,p"), BD]


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda: as_minsqsum(hit=[AB]), id="hit-given-a-list"),
        pytest.param(lambda: as_minsqsum(hits=AB), id="hits-given-a-dict"),
        pytest.param(lambda: as_minsqsum(hits=[AB], hit=AB), id="both"),
        pytest.param(lambda: as_minsqsum(AB, ["p,p"]), id="list-white-list"),
        pytest.param(lambda: as_minsqsum(AB, frozenset({"p,p"})), id="frozenset-white-list"),
        pytest.param(lambda: as_minsqsum(), id="no-argument"),
        pytest.param(lambda: as_minsqsum(None), id="none"),
    ],
)
def test_refused_calls(call):
    with pytest.raises(TypeError):
        call()


def test_kinetic_energy_takes_no_part():
    c = combined([], {"a": ah(0, 0, 1, 100), "b": ah(0, 0, 2, 0), "c": ah(0, 0, -1.5, -1e300)})
    assert as_minsqsum(c)["as_"] == {"a": ah(0, 0, 1, 100)}


@pytest.mark.parametrize(
    "value",
    [
        ah(INF, 0, 0, 1),
        ah(0, -INF, 0, 1),
        ah(NAN, 1, 2, 3),
        ah(1e300, 1e300, 1e300, NAN),
        ah(-0.0, -0.0, -0.0, -0.0),
    ],
)
def test_a_single_key_is_always_chosen_unchanged(value):
    got = as_minsqsum(combined([A], {"only": value}, 9))
    assert canon(got) == canon(combined([A], {"only": value}, 9))


@pytest.mark.parametrize(
    "entries, winner",
    [
        ({"inf": ah(INF, 0, 0, 0), "one": ah(1, 0, 0, 0)}, "one"),
        ({"neg-inf": ah(0, 0, -INF, 0), "big": ah(1e150, 1e150, 0, 0)}, "big"),
        ({"a": ah(3, 4, 0, 0), "b": ah(0, 0, 4.999, 0), "c": ah(-5, 0, 0, 0)}, "b"),
        ({"tiny": ah(1e-200, 0, 0, 0), "zero": ah(0, -0.0, 0, 5)}, None),  # both square to 0.0
    ],
)
def test_smallest_squared_sum_wins(entries, winner):
    got = as_minsqsum(combined([], entries))["as_"]
    assert len(got) == 1
    if winner is not None:
        assert got == {winner: entries[winner]}
    else:
        [(key, value)] = got.items()
        assert entries[key] == value


@pytest.mark.parametrize("names", list(itertools.permutations(["k0", "k1", "k2"])))
def test_equal_sums_give_exactly_one_entry(names):
    entries = {names[0]: ah(-3, 0, 0, 1), names[1]: ah(3, 0, 0, 2), names[2]: ah(0, 0, -3, 3)}
    [(key, value)] = as_minsqsum(combined([], entries))["as_"].items()
    assert entries[key] == value


# The key names vary so that the maps list the entries in different orders.
@pytest.mark.parametrize("names", [("n%d" % i, "s%d" % i, "l%d" % i) for i in range(12)])
def test_nan_sum_is_never_chosen_over_an_earlier_key_nor_displaced(names):
    nan_key, small, large = names
    entries = {nan_key: ah(0, NAN, 0, 0), small: ah(1, 0, 0, 0), large: ah(2, 0, 0, 0)}
    [(key, value)] = as_minsqsum(combined([], entries))["as_"].items()
    # Met first, the NaN entry stays; met later, it never replaces. The larger
    # finite sum can therefore never win.
    assert key in (nan_key, small)
    assert canon(value) == canon(entries[key])


def test_all_nan_sums_give_exactly_one_entry():
    entries = {k: ah(NAN, 0, 0, i) for i, k in enumerate("abcde")}
    got = as_minsqsum([combined([], entries)])
    assert len(got) == 1 and len(got[0]["as_"]) == 1


def test_flag_and_members_are_passed_on():
    c = combined(
        [A, hit(-0.0, {"z": ah(NAN, 0, 0, 0)}, flag=-1, x=5.0)], {"x": ah(1, 0, 0, 0)}, -(2**31)
    )
    got = as_minsqsum(c)
    assert canon(got) == canon(c)
    assert "flag" not in as_minsqsum(combined([B], {"x": ah(1, 0, 0, 0)}))


def test_minsqsum_leaves_arguments_unchanged():
    given = [copy.deepcopy(AB), copy.deepcopy(AD)]
    white = {"d,p"}
    as_minsqsum(given)
    as_minsqsum(given, white)
    as_minsqsum(given[0])
    assert given == [AB, AD] and white == {"d,p"}


# ---- filter_duphits --------------------------------------------------------------


def comb_of(*times, flag=None):
    return combined(
        [hit(t, {"k": ah(t, 0, 0, 0)}) for t in times],
        {",".join("k" * len(times)): ah(sum(times), 0, 0, 0)},
        flag,
    )


def times(result):
    return [tuple(h["t"] for h in c["comb"]) for c in result]


def test_empty_list():
    assert filter_duphits([]) == []


def test_single_combination_is_kept_even_with_repeated_times():
    c = comb_of(1, 1, 2, flag=4)
    assert filter_duphits([c]) == [c]


def test_disjoint_combinations_are_all_kept_in_order():
    given = [comb_of(5, 6), comb_of(1, 2, flag=3), comb_of(3), comb_of(9, 8, 7), comb_of(4, 4)]
    for _ in range(50):
        assert filter_duphits(given) == given


def test_four_hits_always_give_two_complementary_pairs():
    hits = [hit(t, {"p": ah(t, 0, 0, 1)}, flag=int(t)) for t in (1, 2, 3, 4)]
    pairs = combine(hits, 2)
    outcomes = collections.Counter()
    for _ in range(300):
        got = filter_duphits(pairs)
        outcomes[tuple(times(got))] += 1
        for c in got:
            assert c in pairs
    assert set(outcomes) == {
        ((1.0, 2.0), (3.0, 4.0)),
        ((1.0, 3.0), (2.0, 4.0)),
        ((1.0, 4.0), (2.0, 3.0)),
    }


def test_each_of_three_overlapping_pairs_survives_about_a_third_of_the_time():
    given = [AB, AD, BD]
    counts = collections.Counter()
    calls = 3000
    for _ in range(calls):
        [survivor] = filter_duphits(given)
        counts[times([survivor])[0]] += 1
    assert set(counts) == {(1.0, 2.0), (1.0, 4.0), (2.0, 4.0)}
    # Expected 1000 each with a standard deviation of about 26: the bounds lie
    # about ten standard deviations away.
    for count in counts.values():
        assert 0.25 * calls <= count <= 0.42 * calls


def test_equal_times_conflict_whatever_else_differs():
    a = combined([hit(1.0, {"p": ah(1, 0, 0, 0)}, x=1.0, y=2.0)], {})
    b = combined([hit(1.0, {"q": ah(2, 0, 0, 0)}, x=-5.0, y=7.0, flag=3)], {"q": ah(2, 0, 0, 0)})
    seen = set()
    for _ in range(100):
        [kept] = filter_duphits([a, b])
        assert kept in (a, b)
        seen.add(kept["comb"][0]["x"])
    assert seen == {1.0, -5.0}


def test_positive_and_negative_zero_times_conflict():
    given = [comb_of(0.0, 1.0), comb_of(-0.0, 2.0)]
    seen = set()
    for _ in range(100):
        got = filter_duphits(given)
        assert len(got) == 1
        seen.add(repr(got))
    assert len(seen) == 2


def test_nan_times_never_conflict():
    given = [comb_of(NAN, 1.0), comb_of(NAN, 2.0), comb_of(NAN, NAN)]
    for _ in range(50):
        assert canon(filter_duphits(given)) == canon(given)


def test_empty_combination_is_always_kept_and_blocks_nothing():
    empty = combined([], {"": ah(0, 0, 0, 0)}, 1)
    given = [comb_of(1, 2), empty, comb_of(2, 3), combined([], {})]
    seen = set()
    for _ in range(100):
        got = filter_duphits(given)
        assert len(got) == 3 and empty in got and got[-1] == combined([], {})
        seen.add(tuple(times(got)))
    assert seen == {((1.0, 2.0), (), ()), ((), (2.0, 3.0), ())}


def test_kept_combinations_come_back_unchanged():
    given = [
        combined(
            [hit(1.0, {"p": ah(-0.0, INF, NAN, 1)}, flag=-3, x=2.5, y=-1.0), hit(2.0, {}, x=9.0)],
            {"q,r": ah(1, 2, 3, 4), "s": ah(NAN, 0, 0, 0)},
            7,
        ),
        combined([hit(3.0, {"b": ah(1, 1, 1, 1)})], {}),
    ]
    before = copy.deepcopy(given)
    got = filter_duphits(given)
    assert canon(got) == canon(before)
    assert repr(given) == repr(before)
    assert got[0] is not given[0]


def test_integers_convert_at_once():
    assert filter_duphits([{"comb": [{"t": 1, "x": 2, "y": 3}]}]) == [
        {"comb": [{"t": 1.0, "x": 2.0, "y": 3.0, "as_": {}}], "as_": {}}
    ]


def test_survivors_share_no_time_and_cannot_be_extended():
    hits = [hit(t, {"p": ah(1, 0, 0, 0), "d": ah(0, 1, 0, 0)}) for t in range(7)]
    given = combine(hits, 3)
    for _ in range(20):
        got = filter_duphits(given)
        used = [t for c in got for t in times([c])[0]]
        assert len(used) == len(set(used))
        assert all(set(times([c])[0]) & set(used) for c in given if c not in got)
        assert [given.index(c) for c in got] == sorted(given.index(c) for c in got)
