"""combine: every r-combination of the usable hits of an event with the summed
results of every choice of one analysis key per hit."""

import copy
import itertools
import math
import subprocess
import sys

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from builders import A, B, C, D, ah, canon, combined, hit
from korvane import _reference
from korvane.tessal import combine

EVENT = [A, B, C, D]

EXAMPLE = [
    (
        1,
        None,
        [
            combined([A], {"p": ah(1, 0, 0, 1), "d": ah(2, 0, 0, 4)}, 2),
            combined([B], {"p": ah(0, 1, 0, 1)}),
            combined([D], {"p": ah(0, 0, 1, 1)}, 5),
        ],
    ),
    (
        2,
        None,
        [
            combined([A, B], {"p,p": ah(1, 1, 0, 2), "d,p": ah(2, 1, 0, 5)}, 2),
            combined([A, D], {"p,p": ah(1, 0, 1, 2), "d,p": ah(2, 0, 1, 5)}, 5),
            combined([B, D], {"p,p": ah(0, 1, 1, 2)}, 5),
        ],
    ),
    (3, None, [combined([A, B, D], {"p,p,p": ah(1, 1, 1, 3), "d,p,p": ah(2, 1, 1, 6)}, 5)]),
    (4, None, []),
    (-1, None, []),
    (2**31 - 1, None, []),
    (-(2**31), None, []),
    (1, {"d"}, [combined([A], {"p": ah(1, 0, 0, 1), "d": ah(2, 0, 0, 4)}, 2)]),
    (2, {"d"}, []),
    (
        1,
        {"p"},
        [
            combined([A], {"p": ah(1, 0, 0, 1), "d": ah(2, 0, 0, 4)}, 2),
            combined([B], {"p": ah(0, 1, 0, 1)}),
            combined([D], {"p": ah(0, 0, 1, 1)}, 5),
        ],
    ),
    (1, {"q"}, []),
    (1, set(), []),
]


@pytest.mark.parametrize("r, white_list, expected", EXAMPLE)
def test_example_event(r, white_list, expected):
    if white_list is None:
        got = combine(EVENT, r)
    else:
        got = combine(EVENT, r, white_list)
    # dict equality: the order of the analysis maps plays no part.
    assert got == expected


def test_keyword_calls():
    assert combine(hits=EVENT, r=2) == combine(EVENT, 2)
    assert combine(r=1, white_list={"d"}, hits=EVENT) == combine(EVENT, 1, {"d"})
    with pytest.raises(TypeError):
        combine(hits=EVENT, n=2)


@pytest.mark.parametrize(
    "hits, white_list", [(EVENT, None), ([], None), (EVENT, {"p"}), ([], set()), (EVENT, set())]
)
def test_r_zero_raises_index_error(hits, white_list):
    args = (hits, 0) if white_list is None else (hits, 0, white_list)
    with pytest.raises(IndexError, match="^basic_string::erase$"):
        combine(*args)


@pytest.mark.parametrize("r", [1.0, 2**31, -(2**31) - 1, "1", None])
def test_r_must_be_a_32_bit_int(r):
    with pytest.raises(TypeError):
        combine(EVENT, r)


def test_combinations_come_in_lexicographic_order_of_positions():
    hits = [hit(t, {"k": ah(t, 0, 0, 0)}) for t in range(5)]
    for r in range(1, 6):
        got = [[h["t"] for h in c["comb"]] for c in combine(hits, r)]
        assert got == [list(map(float, c)) for c in itertools.combinations(range(5), r)]


def test_r_equal_to_kept_count_gives_one_combination():
    hits = [hit(t, {"k": ah(1, 0, 0, 0)}) for t in range(6)] + [hit(9)]
    [c] = combine(hits, 6)
    assert [h["t"] for h in c["comb"]] == [0.0, 1.0, 2.0, 3.0, 4.0, 5.0]
    assert c["as_"] == {",".join(["k"] * 6): ah(6, 0, 0, 0)}
    assert combine(hits, 7) == []


def test_members_keep_all_their_fields():
    h1 = hit(1.5, {"p": ah(1, 2, 3, 4), "q": ah(-1, -2, -3, -4)}, flag=-9, x=7.0, y=-8.0)
    h2 = hit(2.5, {"p": ah(0, 0, 0, 0)}, x=3.0, y=4.0)
    [c] = combine([h1, h2], 2)
    assert c["comb"] == [h1, h2]


def test_negative_zero_becomes_positive_zero_in_sums():
    h = hit(1, {"p": ah(-0.0, -0.0, 1.0, -0.0)})
    [c] = combine([h], 1)
    assert [math.copysign(1.0, v) for v in c["as_"]["p"].values()] == [1.0] * 4
    # The member itself is a copy of the hit, negative zeros and all.
    assert repr(c["comb"]) == repr([h])


def test_sums_accumulate_in_member_order():
    # (1e16 + 1) + 1 loses both ones; the order 0 + a + b + c is fixed.
    hits = [
        hit(1, {"a": ah(1e16, 1.0, -1e16, 0.1)}),
        hit(2, {"b": ah(1.0, 1e16, 1.0, 0.2)}),
        hit(3, {"c": ah(1.0, -1e16, 1e16, 0.3)}),
    ]
    [c] = combine(hits, 3)
    assert c["as_"] == {
        "a,b,c": ah(
            ((0.0 + 1e16) + 1.0) + 1.0,
            ((0.0 + 1.0) + 1e16) - 1e16,
            ((0.0 - 1e16) + 1.0) + 1e16,
            ((0.0 + 0.1) + 0.2) + 0.3,
        )
    }
    assert c["as_"]["a,b,c"]["pz"] == 1e16 and c["as_"]["a,b,c"]["px"] == 0.0
    assert c["as_"]["a,b,c"]["ke"] != 0.1 + (0.2 + 0.3)


def test_special_values_propagate():
    inf, nan = float("inf"), float("nan")
    hits = [hit(1, {"a": ah(inf, nan, 1.0, -inf)}), hit(2, {"b": ah(-inf, 1.0, inf, -inf)})]
    [c] = combine(hits, 2)
    got = c["as_"]["a,b"]
    assert math.isnan(got["pz"]) and math.isnan(got["px"])
    assert got["py"] == inf and got["ke"] == -inf


def test_entry_count_is_the_product_of_key_counts():
    hits = [
        hit(1, {k: ah(i, 0, 0, 0) for i, k in enumerate("abc")}),
        hit(2, {k: ah(0, i, 0, 0) for i, k in enumerate("de")}),
        hit(3, {k: ah(0, 0, i, 0) for i, k in enumerate("fghi")}),
    ]
    [c] = combine(hits, 3)
    assert len(c["as_"]) == 3 * 2 * 4
    assert c["as_"]["c,e,i"] == ah(2, 1, 3, 0)


@pytest.mark.parametrize(
    "keys1, keys2, expected",
    [
        (["", "a"], [""], {",", "a,"}),
        (["a,"], [",b"], {"a,,,b"}),
    ],
)
def test_keys_are_joined_verbatim(keys1, keys2, expected):
    hits = [hit(1, {k: ah(1, 0, 0, 0) for k in keys1}), hit(2, {k: ah(1, 0, 0, 0) for k in keys2})]
    [c] = combine(hits, 2)
    assert set(c["as_"]) == expected


def test_empty_key_alone_is_kept_for_one_hit():
    [c] = combine([hit(1, {"": ah(1, 2, 3, 4)})], 1)
    assert c["as_"] == {"": ah(1, 2, 3, 4)}


def test_clashing_joined_keys_keep_one_entry():
    first = hit(1, {"a,b": ah(1, 0, 0, 0), "a": ah(10, 0, 0, 0)})
    second = hit(2, {"c": ah(0, 1, 0, 0), "b,c": ah(0, 10, 0, 0)})
    [c] = combine([first, second], 2)
    assert set(c["as_"]) == {"a,b,c", "a,c", "a,b,b,c"}
    assert c["as_"]["a,c"] == ah(10, 1, 0, 0)
    assert c["as_"]["a,b,b,c"] == ah(1, 10, 0, 0)
    # Which of the two clashing choices comes first depends on the maps' order.
    assert c["as_"]["a,b,c"] in (ah(1, 1, 0, 0), ah(10, 10, 0, 0))


@pytest.mark.parametrize(
    "flags, expected",
    [
        ([3, None, -4], 3),
        ([None, -4, None], -4),
        ([-7, -4], -4),
        ([None, None], None),
        ([-(2**31), 2**31 - 1], 2**31 - 1),
        ([2**31 - 1, -(2**31)], 2**31 - 1),
        ([0, 0], 0),
    ],
)
def test_combined_flag_is_the_largest_member_flag(flags, expected):
    hits = [hit(i, {"p": ah(1, 0, 0, 0)}, flag=f) for i, f in enumerate(flags)]
    [c] = combine(hits, len(hits))
    assert c.get("flag") == expected
    assert ("flag" in c) == (expected is not None)
    assert [h.get("flag") for h in c["comb"]] == flags


def test_hits_without_results_play_no_part():
    hits = [
        hit(1, {}, flag=100),
        hit(2, {"p": ah(1, 0, 0, 0)}, flag=1),
        hit(3, {}, flag=200),
        hit(4, {"p": ah(1, 0, 0, 0)}),
    ]
    assert [c.get("flag") for c in combine(hits, 2)] == [1]
    assert [c.get("flag") for c in combine(hits, 1, {"p"})] == [1, None]
    assert combine(hits, 3) == []


def test_white_listed_hit_contributes_all_its_keys():
    x = hit(1, {"d": ah(1, 0, 0, 0), "p": ah(2, 0, 0, 0)})
    y = hit(2, {"p": ah(0, 1, 0, 0)})
    z = hit(3, {"d": ah(0, 0, 1, 0), "q": ah(0, 0, 2, 0)})
    [c] = combine([x, y, z], 2, {"d"})
    assert c["comb"] == [x, z]
    assert c["as_"] == {
        "d,d": ah(1, 0, 1, 0),
        "p,d": ah(2, 0, 1, 0),
        "d,q": ah(1, 0, 2, 0),
        "p,q": ah(2, 0, 2, 0),
    }


def test_white_list_match_is_exact():
    hits = [
        hit(1, {"P": ah(1, 0, 0, 0)}),
        hit(2, {"p ": ah(1, 0, 0, 0)}),
        hit(3, {"p,q": ah(1, 0, 0, 0)}),
    ]
    assert combine(hits, 1, {"p", "q"}) == []
    assert [c["comb"][0]["t"] for c in combine(hits, 1, {"p,q"})] == [3.0]


def test_callers_list_is_unchanged():
    hits = copy.deepcopy(EVENT)
    white = {"d", "p"}
    combine(hits, 2)
    combine(hits, 1, white)
    with pytest.raises(IndexError):
        combine(hits, 0)
    assert hits == EVENT and white == {"d", "p"}


# Run in a child with a capped address space: an implementation that set out to
# build such a result would otherwise take the machine's memory down with it.
# The refusal must come before the memory is spent, not when the cap is hit.
TOO_LARGE = """
import resource
resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
from korvane.tessal import combine
res = {"pz": 1.0, "px": 0.0, "py": 0.0, "ke": 0.0}
hits = [{"t": float(i), "x": 0.0, "y": 0.0, "as_": {"k%d" % j: res for j in range(KEYS)}}
        for i in range(N)]
try:
    combine(hits, R)
except MemoryError:
    # The high-water mark of this process's own memory: ru_maxrss would carry
    # over the parent's peak across exec.
    with open("/proc/self/status") as status:
        hwm = next(line.split()[1] for line in status if line.startswith("VmHWM:"))
    print("MemoryError", hwm)
"""


@pytest.mark.address_space_limit
@pytest.mark.parametrize(
    "n, r, keys",
    [
        pytest.param(64, 32, 1, id="combinations-beyond-64-bit-count"),
        pytest.param(70, 35, 1, id="combinations-far-beyond"),
        pytest.param(56, 28, 1, id="combinations-beyond-memory"),
        pytest.param(64, 64, 2, id="key-choices-beyond-64-bit"),
        pytest.param(63, 63, 2, id="key-choices-2-to-63"),
    ],
)
def test_results_too_large_to_hold_raise_memory_error_at_once(tmp_path, n, r, keys):
    script = f"N, R, KEYS = {n}, {r}, {keys}\n" + TOO_LARGE
    proc = subprocess.run(
        [sys.executable, "-c", script], cwd=tmp_path, capture_output=True, text=True, timeout=60
    )
    assert proc.returncode == 0, proc.stderr
    word, peak_kib = proc.stdout.split()
    assert word == "MemoryError"
    assert int(peak_kib) < 256 * 1024


# ---- against a plain-Python statement of the same rules ------------------------


numbers = st.one_of(
    st.floats(allow_nan=True, allow_infinity=True, width=64),
    st.sampled_from([0.0, -0.0, 1.0, -1.0, 0.5]),
)
results = st.fixed_dictionaries({"pz": numbers, "px": numbers, "py": numbers, "ke": numbers})
keys = st.text(alphabet="ab,", max_size=3)
hits = st.lists(
    st.builds(
        lambda t, as_, flag: hit(t, as_, flag),
        st.floats(allow_nan=False, width=64),
        st.dictionaries(keys, results, max_size=3),
        st.none() | st.integers(-(2**31), 2**31 - 1),
    ),
    max_size=5,
)


@settings(max_examples=150, deadline=None)
@given(hits, st.integers(-1, 6), st.none() | st.sets(keys, max_size=3))
def test_matches_plain_python_rules(hits, r, white_list):
    args = (hits, r) if white_list is None else (hits, r, white_list)
    if r == 0:
        with pytest.raises(IndexError):
            combine(*args)
        return
    got = combine(*args)
    clashes = []
    expected = _reference.combine(*args, clashes=clashes)
    assert len(got) == len(expected)
    for i, (c, want) in enumerate(zip(got, expected)):
        assert canon(c["comb"]) == canon(want["comb"])
        assert c.get("flag") == want.get("flag") and ("flag" in c) == ("flag" in want)
        assert set(c["as_"]) == set(want["as_"])
        # On a clash of joined keys the extension keeps the entry formed first
        # in its own map order, which need not be the dicts' order.
        formed = {key: [result] for key, result in want["as_"].items()}
        for at, key, result in clashes:
            if at == i:
                formed[key].append(result)
        for key, results in formed.items():
            if len(results) == 1:
                assert canon(c["as_"][key]) == canon(results[0])
            else:
                assert canon(c["as_"][key]) in canon(results)
