"""Building Hits: what is accepted without a copy, what is converted, what is
refused (with the argument and the first bad position), and the round trip
through the dict road's record format."""

import inspect
import re
import subprocess
import sys

import numpy as np
import pytest

from builders import A, B, C, D, ah, canon, hit
from korvane import hits


def arrays(nhits=3, nkeys=2):
    return dict(
        offsets=np.array([0, 2, nhits], dtype=np.int64),
        t=np.arange(nhits, dtype=float),
        x=np.zeros(nhits),
        y=np.zeros(nhits),
        results=np.ones((nhits, nkeys, 4)),
        mask=np.ones((nhits, nkeys), dtype=bool),
        keys=("p", "d")[:nkeys],
    )


def make(**change):
    a = arrays()
    a.update(change)
    return hits.Hits(**a)


def test_right_arrays_are_kept_without_a_copy_and_left_writable():
    a = arrays()
    h = hits.Hits(**a, flag=np.array([1, 2, 3], dtype=np.int32))
    for name in ("offsets", "t", "x", "y", "results", "mask"):
        assert np.shares_memory(getattr(h, name), a[name]), name
        assert not getattr(h, name).flags.writeable
        assert a[name].flags.writeable
    with pytest.raises(ValueError):
        h.t[0] = 5.0


def test_other_array_likes_are_converted_once():
    h = hits.Hits([0, 1], [1], [2], [3], [[[1, 2, 3, 4]]], [[1]], ["p"], flag=np.array([7]))
    assert h.t.dtype == np.float64 and h.offsets.dtype == np.int64
    assert h.flag.dtype == np.int32 and h.mask.dtype == bool
    assert h.results.tolist() == [[[1.0, 2.0, 3.0, 4.0]]]
    t = np.arange(6.0)[::2]  # not contiguous
    h = hits.Hits([0, 3], t, t, t, np.ones((3, 0, 4)), np.ones((3, 0), bool), ())
    assert h.t.flags.c_contiguous and h.t.tolist() == [0.0, 2.0, 4.0]
    # Values at odd addresses, as in a view into a byte buffer.
    odd = np.frombuffer(bytes(1) + np.array([0, 2, 3]).tobytes(), np.int64, offset=1)
    ones = np.frombuffer(bytes(1) + np.ones(24).tobytes(), offset=1).reshape(3, 2, 4)
    h = make(offsets=odd, results=ones)
    assert h.offsets.flags.aligned and h.results.flags.aligned
    assert h.offsets.tolist() == [0, 2, 3] and hits.best(h, 1).sums.tolist() == [[1.0] * 4] * 3


@pytest.mark.parametrize(
    "change, error, message",
    [
        ({"offsets": [0, 3, 2]}, ValueError, "offsets must not decrease: offsets[2] = 2 after 3"),
        ({"offsets": [1, 2, 3]}, ValueError, "offsets must start at 0: offsets[0] = 1"),
        (
            {"offsets": [0, 2, 4]},
            ValueError,
            "offsets must end at the number of hits 3: offsets[2] = 4",
        ),
        ({"offsets": []}, ValueError, "offsets must hold at least one entry"),
        ({"offsets": [0.0, np.nan, 3.0]}, ValueError, "offsets[1] = NaN is not an index"),
        ({"offsets": [0.0, 1.5, 3.0]}, ValueError, "offsets[1] = 1.5 is not an index"),
        ({"offsets": [[0, 3]]}, ValueError, "offsets must be one-dimensional"),
        ({"offsets": ["0", "3"]}, TypeError, "offsets must be an integer array"),
        ({"x": np.zeros(4)}, ValueError, "x must have the shape that of t = (3,), got (4,)"),
        ({"t": np.zeros((3, 1))}, ValueError, "t must be one-dimensional"),
        ({"t": ["a", "b", "c"]}, TypeError, "t must be a real numeric array"),
        (
            {"results": np.ones((3, 2, 3))},
            ValueError,
            "results must have the shape (nhits, nkeys, 4) = (3, 2, 4), got (3, 2, 3)",
        ),
        (
            {"results": np.ones((3, 2, 4), complex)},
            TypeError,
            "results must be a real numeric array",
        ),
        ({"mask": np.ones((3, 1), bool)}, ValueError, "mask must have the shape (nhits, nkeys)"),
        ({"mask": np.full((3, 2), 2)}, ValueError, "mask holds 2 at flat position 0"),
        ({"mask": np.ones((3, 2), float)}, TypeError, "mask must be a boolean array"),
        ({"keys": ("p", "p")}, ValueError, "keys[1] = 'p' repeats keys[0]"),
        ({"keys": ("p", 3)}, TypeError, "keys[1] must be a str"),
        ({"keys": "pd"}, TypeError, "keys must be a sequence of str"),
        ({"flag": [1, 2, 2**31]}, ValueError, "flag[2] = 2147483648 is out of the int32 range"),
        ({"flag": [1.0, 2.0, 3.0]}, TypeError, "flag must be an integer array"),
        ({"flag": [1, 2]}, ValueError, "flag must have the shape (nhits,) = (3,), got (2,)"),
        ({"flag_mask": [True, False, True]}, ValueError, "flag_mask needs flag"),
    ],
)
def test_bad_arrays(change, error, message):
    with pytest.raises(error, match=re.escape(message)):
        make(**change)


def test_the_callers_arrays_stay_unchanged():
    a = arrays()
    copies = {k: v.copy() for k, v in a.items() if isinstance(v, np.ndarray)}
    h = hits.Hits(**a)
    for b in (hits.best(h, 2), hits.min_sqsum(hits.combinations(h, 1))):
        hits.disjoint(b, seed=1)
        hits.to_events(b)
    for k, v in copies.items():
        np.testing.assert_array_equal(a[k], v)


# Run in a child so that a crash shows as its return code.
CHANGING_MASK = """
import threading
import numpy as np
from korvane import hits

n = 200_000
mask = np.ones((n, 1), dtype=bool)
h = hits.Hits(np.arange(0, n + 1, 4), np.zeros(n), np.zeros(n), np.zeros(n),
              np.ones((n, 1, 4)), mask, ("p",))
done = False

def flip():
    while not done:
        np.logical_not(mask, out=mask)

flipper = threading.Thread(target=flip)
flipper.start()
try:
    for _ in range(30):
        for r in (1, 2):
            try:
                b = hits.best(h, r, threads=2)
                c = hits.combinations(h, r, threads=2)
            except RuntimeError as e:
                assert "the hits changed while the call was running" in str(e), e
                continue
            # Every row that comes back was filled: r members of one event.
            assert (b.sums == r).all() and (c.sums == r).all()
            assert (b.members // 4 == b.event[:, None]).all()
            assert (c.members // 4 == c.event[:, None]).all()
finally:
    done = True
    flipper.join()
print("ok")
"""


def test_a_mask_changed_during_the_call_is_refused_not_followed():
    run = subprocess.run(
        [sys.executable, "-c", CHANGING_MASK], capture_output=True, text=True, timeout=600
    )
    assert run.returncode == 0 and run.stdout == "ok\n", run.stdout + run.stderr


CHANGING_ROWS = """
import threading
import numpy as np
from korvane import hits

# One event of n pairs (rows), built from the caller's own arrays, while a
# thread toggles one member between a hit and a far-away index (disjoint)
# and one row offset between its value and one past the rows (min_sqsum).
n = 400_000
h = hits.Hits([0, 2 * n], np.zeros(2 * n), np.zeros(2 * n), np.zeros(2 * n),
              np.ones((2 * n, 1, 4)), np.ones((2 * n, 1), bool), ("p",))
event = np.zeros(n, np.int64)
members = np.arange(2 * n, dtype=np.int64).reshape(n, 2)
flag = np.zeros(n, np.int32)
fmask = np.zeros(n, np.uint8)
rows = np.arange(n + 1, dtype=np.int64)
choices = np.zeros((n, 2), np.int32)
sums = np.ones((n, 4))
b = hits.Best(h, 2, (event, members, flag, fmask, choices, sums))
c = hits.Combinations(h, 2, (event, members, flag, fmask, rows, choices, sums))
done = False

def toggle():
    while not done:
        members[n // 2, 0] = 10**12
        members[n // 2, 0] = n
        rows[n // 2] = 10**12
        rows[n // 2] = n // 2

flipper = threading.Thread(target=toggle)
flipper.start()
try:
    for _ in range(40):
        keep = hits.disjoint(b, seed=1, threads=2)
        # every row is free of the others: all kept, whatever was read
        assert keep.all()
        try:
            m = hits.min_sqsum(c, threads=2)
        except (RuntimeError, ValueError) as e:
            assert "changed while the call was running" in str(e) or "row_offsets" in str(e), e
            continue
        assert len(m) == n and (m.sums == 1).all()
finally:
    done = True
    flipper.join()
print("ok")
"""


def test_arrays_changed_during_disjoint_and_min_sqsum_give_an_error_or_the_answer():
    run = subprocess.run(
        [sys.executable, "-c", CHANGING_ROWS], capture_output=True, text=True, timeout=600
    )
    assert run.returncode == 0 and run.stdout == "ok\n", run.stdout + run.stderr


def test_results_hold_no_writable_memory():
    b = hits.best(make(), 2)
    c = hits.combinations(make(), 2)
    for table in (b, c):
        for name in ("event", "members", "sums"):
            a = getattr(table, name)
            assert not a.flags.writeable
            assert a.base is None or not a.base.flags.writeable, name


EVENTS = [[A, B, C, D], [], [hit(9, {"d": ah(-0.0, 1e300, -1, 0.5)}, flag=-(2**31), x=0.25, y=-7)]]


def test_round_trip_of_the_record_format():
    h = hits.from_events(EVENTS)
    assert h.keys == ("p", "d")
    assert h.flag_mask.tolist() == [True, False, True, True, True]
    back = hits.to_events(h)
    assert canon(back) == canon(EVENTS)
    # The output is the caller's own: changing it changes nothing else.
    back[0][0]["as_"]["p"]["pz"] = 99.0
    assert hits.to_events(h)[0][0]["as_"]["p"]["pz"] == 1.0


def test_from_events_keeps_a_given_key_order_and_hits_without_flags():
    h = hits.from_events([[B]], keys=("x", "p"))
    assert h.keys == ("x", "p") and h.mask.tolist() == [[False, True]]
    assert h.flag is None and h.flag_mask is None
    assert canon(hits.to_events(h)) == canon([[B]])


@pytest.mark.parametrize(
    "events, keys, error, message",
    [
        ([[{"x": 0.0, "y": 0.0}]], None, ValueError, "events[0][0] has no 't'"),
        (
            [[hit(1)], [{"t": "1", "x": 0, "y": 0}]],
            None,
            TypeError,
            "events[1][0]['t'] must be a number",
        ),
        ([[dict(hit(1), flag=1.0)]], None, TypeError, "events[0][0]['flag'] must be an int"),
        (
            [[dict(hit(1), flag=2**31)]],
            None,
            ValueError,
            "events[0][0]['flag'] = 2147483648 is out",
        ),
        ([[dict(hit(1), as_=None)]], None, TypeError, "events[0][0]['as_'] must be a dict"),
        (
            [[hit(1, {"p": {"pz": 1, "px": 0, "py": 0}})]],
            None,
            ValueError,
            "events[0][0]['as_']['p'] has no 'ke'",
        ),
        (
            [[hit(1, {"q": ah(1, 0, 0, 0)})]],
            ("p",),
            ValueError,
            "events[0][0]['as_'] has the key 'q', which keys does not list",
        ),
        ([hit(1)], None, TypeError, "events[0] must be a list of hit dicts"),
        ({"t": 1}, None, TypeError, "events must be a list of per-event lists"),
    ],
)
def test_bad_events(events, keys, error, message):
    with pytest.raises(error, match=re.escape(message)):
        hits.from_events(events, keys)


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda h: hits.combinations(h, 0), ValueError, "r must be at least 1, got 0"),
        (lambda h: hits.best(h, -1), ValueError, "r must be at least 1, got -1"),
        (lambda h: hits.best(h, 2.0), TypeError, "r must be an int"),
        (lambda h: hits.best(h, 2, threads=0), ValueError, "threads must be None or at least 1"),
        (lambda h: hits.best(h, 2, "p"), TypeError, "white_list must be a collection of str"),
        (lambda h: hits.best(h, 2, None, {1}), TypeError, "choice_white_list holds 1, not a str"),
        (lambda h: hits.best([], 2), TypeError, "h must be a korvane.hits.Hits, got list"),
        (
            lambda h: hits.min_sqsum(hits.best(h, 2)),
            TypeError,
            "c must be a korvane.hits.Combinations",
        ),
        (lambda h: hits.disjoint(h), TypeError, "b must be a korvane.hits.Best or Combinations"),
        (
            lambda h: hits.disjoint(hits.best(h, 2), seed=-1),
            ValueError,
            "seed must be in [0, 2**64)",
        ),
        (lambda h: hits.disjoint(hits.best(h, 2), seed=1.0), TypeError, "seed must be an int"),
        (
            lambda h: hits.best(h, 2).select(np.ones(5, bool)),
            ValueError,
            "the mask must have the shape",
        ),
        (lambda h: hits.to_events([]), TypeError, "obj must be a korvane.hits.Hits"),
    ],
)
def test_bad_arguments(call, error, message):
    with pytest.raises(error, match=re.escape(message)):
        call(make())


def test_results_beyond_the_limits_are_refused_before_allocating():
    h = make()
    with pytest.raises(
        ValueError,
        match=re.escape(
            "combinations would give 4 key-choice rows (1 combinations), more than max_rows = 3"
        ),
    ):
        hits.combinations(h, 2, max_rows=3)
    with pytest.raises(
        ValueError, match=re.escape("best would give 3 combinations, more than max_rows = 2")
    ):
        hits.best(h, 1, max_rows=2)
    # C(60, 30) rows of one key: countable, but beyond any memory.
    n = 60
    big = hits.Hits(
        [0, n],
        np.zeros(n),
        np.zeros(n),
        np.zeros(n),
        np.ones((n, 1, 4)),
        np.ones((n, 1), bool),
        ("p",),
    )
    with pytest.raises(MemoryError, match="118264581564861424 combinations"):
        hits.best(big, 30, max_rows=2**64 - 1)
    n = 200
    big = hits.Hits(
        [0, n],
        np.zeros(n),
        np.zeros(n),
        np.zeros(n),
        np.ones((n, 2, 4)),
        np.ones((n, 2), bool),
        ("p", "d"),
    )
    with pytest.raises(ValueError, match="more than 18446744073709551615 key-choice rows"):
        hits.combinations(big, 100)


@pytest.mark.parametrize("threads", [1, 2])
def test_a_white_listed_count_stops_at_the_limit(threads):
    # One event of 20,000 hits holds C(20000, 3) = 1.3e12 combinations:
    # counting them all would take hours, so the call must stop at the limit.
    n = 20_000
    big = hits.Hits(
        [0, n],
        np.zeros(n),
        np.zeros(n),
        np.zeros(n),
        np.ones((n, 1, 4)),
        np.ones((n, 1), bool),
        ("p",),
    )
    message = "best would give at least 11 combinations, more than max_rows = 10"
    with pytest.raises(ValueError, match=re.escape(message)):
        hits.best(big, 3, choice_white_list=["p,p,p"], max_rows=10, threads=threads)
    # at the limit exactly, the result is made
    small = hits.Hits(
        [0, 5],
        np.zeros(5),
        np.zeros(5),
        np.zeros(5),
        np.ones((5, 1, 4)),
        np.ones((5, 1), bool),
        ("p",),
    )
    assert len(hits.best(small, 3, choice_white_list=["p,p,p"], max_rows=10)) == 10


MANY_KEYS = """
import resource
resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
import numpy as np
from korvane import hits

# 5 hits of 40 keys at r = 5: 40**4 partial sums per member level would be
# 82 MB; 150 keys would be 16 GB. Key k of hit i has pz = 1 + k + i / 8, so
# key 0 of every hit is the unique smallest choice; a NaN and an inf sit
# among the others.
n, nkeys = 5, 40
res = np.zeros((n, nkeys, 4))
res[:, :, 0] = 1 + np.arange(nkeys)[None, :] + np.arange(n)[:, None] / 8
res[2, 7, 0] = np.nan
res[3, 9, 1] = np.inf
h = hits.Hits([0, n], np.zeros(n), np.zeros(n), np.zeros(n), res, np.ones((n, nkeys), bool),
              tuple("k%d" % k for k in range(nkeys)))
b = hits.best(h, 5)
assert b.choice.tolist() == [[0] * 5], b.choice
assert b.sums.tolist() == [[((((0.0 + 1) + 1.125) + 1.25) + 1.375) + 1.5, 0.0, 0.0, 0.0]]
with open("/proc/self/status") as status:
    hwm = next(line.split()[1] for line in status if line.startswith("VmHWM:"))
print("ok", hwm)
"""


@pytest.mark.address_space_limit
def test_best_over_many_keys_stays_in_bounded_memory():
    proc = subprocess.run(
        [sys.executable, "-c", MANY_KEYS], capture_output=True, text=True, timeout=300
    )
    assert proc.returncode == 0, proc.stderr
    word, peak_kib = proc.stdout.split()
    assert word == "ok" and int(peak_kib) < 200 * 1024


def test_r_beyond_every_event_gives_empty_results():
    h = make()
    assert len(hits.combinations(h, 3)) == 0 and len(hits.best(h, 2**40)) == 0
    c = hits.combinations(h, 3)
    assert c.members.shape == (0, 3) and c.sums.shape == (0, 4) and c.row_offsets.tolist() == [0]


def test_results_are_read_only_and_readable():
    b = hits.best(make(), 2)
    assert not b.sums.flags.writeable and not b.key.flags.writeable
    assert repr(b) == "Best(r=2, combinations=1, keys=('p', 'd'))"
    assert repr(hits.combinations(make(), 2)) == (
        "Combinations(r=2, combinations=1, rows=4, keys=('p', 'd'))"
    )


@pytest.mark.parametrize("name", hits.__all__)
def test_public_names_have_signatures_and_examples(name):
    obj = getattr(hits, name)
    if callable(obj):
        inspect.signature(obj)
        assert ">>>" in (obj.__doc__ or ""), name


def test_the_engine_refuses_key_indices_it_cannot_look_up():
    from korvane import _hits

    h = make()
    args = h._engine_args()
    with pytest.raises(ValueError, match="allowed key choice 0 holds 7, not a key index"):
        _hits.best(*args, 1, None, np.array([[7]], np.int32), 1, 10)
    with pytest.raises(ValueError, match="one entry per key"):
        _hits.best(*args, 1, np.ones(5, np.uint8), None, 1, 10)
    with pytest.raises(ValueError, match=r"choice\[0, 1\] = 2 is not a key index"):
        _hits.joined_keys(np.array([[0, 2]], np.int32), ["p", "d"])


@pytest.mark.parametrize(
    "call, message",
    [
        (
            lambda h: hits.best(h, 2, ["P"]),
            "white_list: 'P' is not a key of the hits (keys: 'p', 'd')",
        ),
        (lambda h: hits.combinations(h, 2, ["p", "x"]), "white_list: 'x' is not a key"),
        (
            lambda h: hits.best(h, 2, choice_white_list=["p,d", "p"]),
            "choice_white_list: 'p' is no choice of 2 of the keys 'p', 'd'",
        ),
        (
            lambda h: hits.min_sqsum(hits.combinations(h, 2), ["d,p,p"]),
            "choice_white_list: 'd,p,p' is no choice of 2",
        ),
    ],
)
def test_names_that_match_nothing_are_refused_unless_not_strict(call, message):
    h = make()
    with pytest.raises(ValueError, match=re.escape(message)):
        call(h)
    # strict=False: the names pass and match nothing
    assert len(hits.best(h, 2, ["P"], strict=False)) == 0
    assert len(hits.best(h, 2, choice_white_list=["p"], strict=False)) == 0
    with pytest.raises(TypeError, match="strict must be a bool"):
        hits.best(h, 2, strict=1)


def test_names_over_keys_with_commas_split_without_blowing_up():
    # Keys "a" and "a,a": a name of 2m "a"s has Fibonacci-many splits, but
    # into exactly r members far fewer; counting them is linear in the name.
    keys = ("a", "a,a")
    n = 3
    h = hits.Hits(
        [0, n],
        np.zeros(n),
        np.zeros(n),
        np.zeros(n),
        np.ones((n, 2, 4)),
        np.ones((n, 2), bool),
        keys,
    )
    # "a,a,a,a": 3 members as (a, a, a,a), (a, a,a, a), (a,a, a, a)
    assert sorted(hits._split_joined("a,a,a,a", keys, 3)) == [(0, 0, 1), (0, 1, 0), (1, 0, 0)]
    b = hits.best(h, 3, choice_white_list=["a,a,a,a"])
    assert len(b) == 1 and b.key.tolist() == ["a,a,a,a"]
    # 600 a's into 400 members, 200 of them "a,a": C(400, 200) splits,
    # counted (and refused) without walking them one by one
    long = ",".join(["a"] * 600)
    with pytest.raises(ValueError, match="splits into more than 1048576 key choices"):
        hits._split_joined(long, keys, 400)
    assert hits._split_joined(long, keys, 300) == [(1,) * 300]
    assert hits._split_joined(long, keys, 600) == [(0,) * 600]
    assert hits._split_joined(long, keys, 1) == []


def _as_generators(events):
    # Not lists: read by the Python loop rather than the C++ loaders.
    return (iter(list(ev)) for ev in events)


@pytest.mark.parametrize("read", [list, _as_generators], ids=["loaders", "python"])
def test_from_events_reads_alike_on_both_paths(read):
    rng = np.random.default_rng(3)
    events = []
    for e in range(30):
        ev = []
        for i in range(int(rng.integers(0, 5))):
            as_ = {}
            for key in ("C+", "H+", b"O+"):
                if rng.random() < 0.6:
                    as_[key] = {c: float(rng.normal()) for c in ("pz", "px", "py", "ke")}
            h = {"t": float(e * 10 + i), "x": np.float64(rng.normal()), "y": int(i), "as_": as_}
            if rng.random() < 0.5:
                h["flag"] = int(rng.integers(-9, 9))
            ev.append(h)
        events.append(ev)
    # of a str and a bytes key with the same bytes, the first met stays
    events[0].append(
        {"t": 1.0, "x": 0.0, "y": 0.0, "as_": {"p": ah(1, 2, 3, 4), b"p": ah(9, 9, 9, 9)}}
    )
    want = hits.from_events(list(events))
    got = hits.from_events(read(events))
    assert got.keys == want.keys == ("C+", "H+", "O+", "p")
    for name in ("offsets", "t", "x", "y", "results", "mask", "flag", "flag_mask"):
        a, b = getattr(got, name), getattr(want, name)
        assert (a is None and b is None) or (a.dtype == b.dtype and a.tobytes() == b.tobytes())
    assert want.results[want.offsets[1] - 1, 3].tolist() == [1, 2, 3, 4]
    given = hits.from_events(read(events), keys=("p", "O+", "H+", "C+"))
    assert given.keys == ("p", "O+", "H+", "C+")
    assert given.results[:, ::-1].tobytes() == want.results.tobytes()
    # the dict road agrees on the kept result
    from korvane import tessal

    assert tessal.combine([events[0][-1]], 1)[0]["as_"] == {"p": ah(1, 2, 3, 4)}
