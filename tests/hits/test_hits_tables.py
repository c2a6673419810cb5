"""Best and Combinations as tables: every kind of row index against numpy's
indexing of their arrays, the refused ones, Combinations.select against the
dict road and the engine, records for numpy, and the round trip of all three
types through awkward-array, bit for bit."""

import re

import numpy as np
import pytest

from builders import canon
from korvane import hits

BEST_ARRAYS = ("event", "members", "flag", "flag_mask", "choice", "sums")
COMBINATION_ARRAYS = ("event", "members", "flag", "flag_mask", "row_offsets", "choices", "sums")
HIT_ARRAYS = ("offsets", "t", "x", "y", "results", "mask", "flag", "flag_mask")


def run_of(nevents, seed, flags="some", keys=("H+", "a,b", "a", "b,H+")):
    """Random hits with empty events, NaN and -0.0 results (also under the
    mask) and keys whose joined names clash; flags on no, all or some hits."""
    rng = np.random.default_rng(seed)
    counts = rng.integers(0, 7, nevents)
    counts[: min(2, nevents)] = 0
    offsets = np.concatenate([[0], np.cumsum(counts)])
    n = int(offsets[-1])
    results = rng.normal(0.0, 5.0, (n, len(keys), 4))
    results[rng.random(results.shape) < 0.05] = np.nan
    results[rng.random(results.shape) < 0.05] = -0.0
    flag = None if flags == "none" else rng.integers(-5, 100, n).astype(np.int32)
    return hits.Hits(
        offsets,
        rng.random(n),
        -rng.random(n),
        np.zeros(n),
        results,
        rng.random((n, len(keys))) < 0.6,
        keys,
        flag,
        flag_mask=rng.random(n) < 0.5 if flags == "some" else None,
    )


@pytest.fixture(scope="module")
def run():
    return run_of(60, seed=21)


def same_arrays(a, b, names):
    for name in names:
        x, y = getattr(a, name), getattr(b, name)
        if x is None or y is None:
            assert x is None and y is None, name
            continue
        assert x.dtype == y.dtype and x.shape == y.shape, name
        assert x.tobytes() == y.tobytes(), name


def same(a, b):
    """Equal Hits, Combinations or Best: the same type, keys and r, every
    array bit for bit, and for tables equal hits."""
    assert type(a) is type(b)
    assert a.keys == b.keys
    if isinstance(a, hits.Hits):
        same_arrays(a, b, HIT_ARRAYS)
        return
    assert a.r == b.r
    same_arrays(a, b, BEST_ARRAYS if isinstance(a, hits.Best) else COMBINATION_ARRAYS)
    same(a.hits, b.hits)


# Each builds a row index for a table of n rows (n >= 8 here).
INDEXES = {
    "int": lambda n: 3,
    "negative int": lambda n: -1,
    "numpy int": lambda n: np.int32(n - 2),
    "0-d array": lambda n: np.array(-n),
    "all": lambda n: slice(None),
    "stepped slice": lambda n: slice(1, n - 1, 3),
    "backward slice": lambda n: slice(None, None, -2),
    "empty slice": lambda n: slice(5, 2),
    "mask": lambda n: np.arange(n) % 3 != 1,
    "empty mask": lambda n: np.zeros(n, bool),
    "indices": lambda n: np.array([n - 1, 0, -2, 0, 4]),
    "unsigned indices": lambda n: np.array([2, 1], np.uint16),
    "list": lambda n: [0, -1, 1],
    "empty list": lambda n: [],
}


def positions(index, n):
    """The rows numpy's indexing of an n-row array selects."""
    return np.arange(n)[index].reshape(-1)


def check_table(out):
    for name in ("event", "members", "flag", "flag_mask", "sums"):
        a = getattr(out, name)
        assert a.flags.c_contiguous and not a.flags.writeable, name
        assert a.base is None or not a.base.flags.writeable, name


@pytest.mark.parametrize("index", INDEXES.values(), ids=INDEXES.keys())
@pytest.mark.parametrize("key_first", [False, True], ids=["key later", "key made before"])
def test_best_indexing_is_numpy_indexing_of_its_arrays(run, index, key_first):
    b = hits.best(run, 2)
    n = len(b)
    if key_first:
        b.key
    pos = positions(index(n), n)
    out = b[index(n)]
    assert isinstance(out, hits.Best) and len(out) == len(pos)
    assert (out.hits, out.r) == (b.hits, b.r)
    for name in BEST_ARRAYS:
        want = getattr(b, name)[pos]
        assert getattr(out, name).tobytes() == want.tobytes(), name
        assert getattr(out, name).shape == want.shape, name
    assert out.key.tolist() == b.key[pos].tolist()
    check_table(out)


@pytest.mark.parametrize("index", INDEXES.values(), ids=INDEXES.keys())
def test_combinations_indexing_takes_each_combinations_rows(run, index):
    c = hits.combinations(run, 2)
    n = len(c)
    pos = positions(index(n), n)
    out = c[index(n)]
    assert isinstance(out, hits.Combinations) and len(out) == len(pos)
    for name in ("event", "members", "flag", "flag_mask"):
        assert getattr(out, name).tobytes() == getattr(c, name)[pos].tobytes(), name
    rows = c.row_offsets
    # Plain per-combination gather: row_offsets from 0, each one's rows.
    want = [np.arange(rows[j], rows[j + 1]) for j in pos]
    counts = [len(w) for w in want]
    assert out.row_offsets.tolist() == np.concatenate([[0], np.cumsum(counts)]).tolist()
    taken = np.concatenate(want + [np.zeros(0, int)]).astype(int)
    assert out.choices.tobytes() == c.choices[taken].tobytes()
    assert out.sums.tobytes() == c.sums[taken].tobytes()
    assert out.choices.shape == (len(taken), 2) and out.sums.shape == (len(taken), 4)
    check_table(out)
    assert out.row_offsets.flags.c_contiguous and not out.row_offsets.flags.writeable


def test_selected_combinations_agree_with_the_dict_road_and_the_engine(run):
    c = hits.combinations(run, 3)
    keep = np.random.default_rng(4).random(len(c)) < 0.4
    picked = c.select(keep)
    # to_events of the selection: each event's kept combinations, in order
    full = [rec for ev in hits.to_events(c) for rec in ev]
    want = [[] for _ in range(run.nevents)]
    for j in np.flatnonzero(keep):
        want[c.event[j]].append(full[j])
    assert canon(hits.to_events(picked)) == canon(want)
    # the engine reads the gathered rows: the best choice of a selection is
    # the selection of the best choices
    same(hits.min_sqsum(picked), hits.min_sqsum(c).select(keep))
    # reordered and repeated combinations carry their own rows
    order = np.flatnonzero(keep)[::-1].repeat(2)
    same(hits.min_sqsum(c.select(order)), hits.min_sqsum(c)[order])


def six_pairs():
    h = hits.Hits(
        [0, 4], np.arange(4.0), np.zeros(4), np.zeros(4), np.ones((4, 1, 4)),
        np.ones((4, 1), bool), ("p",),
    )  # fmt: skip
    return {"best": hits.best(h, 2), "combinations": hits.combinations(h, 2)}


@pytest.mark.parametrize(
    "index, error, message",
    [
        (6, IndexError, "index 6 is out of range for 6 rows"),
        (-7, IndexError, "index -7 is out of range for 6 rows"),
        (2**70, IndexError, "index 1180591620717411303424 is out of range for 6 rows"),
        (np.array([0, 5, 6, 9]), IndexError, "rows[2] = 6 is out of range for 6 rows"),
        ([1, -7], IndexError, "rows[1] = -7 is out of range for 6 rows"),
        (np.array([2**64 - 1], np.uint64), IndexError, "rows[0] = 18446744073709551615 is out"),
        (np.ones(5, bool), ValueError, "the mask must have the shape (6,), got (5,)"),
        (np.ones((6, 1), bool), ValueError, "the mask must have the shape (6,), got (6, 1)"),
        (True, ValueError, "the mask must have the shape (6,), got ()"),
        (np.zeros((2, 2), int), ValueError, "rows must be one-dimensional, got shape (2, 2)"),
        (np.array([1.0]), TypeError, "integer index array, got dtype float64"),
        ("a", TypeError, "integer index array, got dtype <U1"),
        (None, TypeError, "integer index array, got dtype object"),
    ],
)
@pytest.mark.parametrize("kind", ["best", "combinations"])
def test_bad_row_indexes(kind, index, error, message):
    table = six_pairs()[kind]
    with pytest.raises(error, match=re.escape(message)):
        table[index]
    with pytest.raises(error, match=re.escape(message)):
        table.select(index)


def test_records_for_numpy(run):
    b = hits.best(run, 3)
    a = b.to_numpy()
    assert a.dtype.names == ("event", "members", "flag", "flag_mask", "choice", "sums", "sqsum")
    assert [a.dtype[name].base for name in a.dtype.names] == [
        np.int64, np.int64, np.int32, np.bool_, np.int32, np.float64, np.float64
    ]  # fmt: skip
    assert a.shape == (len(b),) and a["members"].shape == (len(b), 3)
    for name in BEST_ARRAYS:
        assert a[name].tobytes() == getattr(b, name).tobytes(), name
    assert a["sqsum"].tobytes() == b.sqsum.tobytes()
    c = hits.combinations(run, 1)
    a = np.asarray(c)
    assert a.dtype.names == ("event", "members", "flag", "flag_mask", "first_row", "nrows")
    assert a["members"].shape == (len(c), 1)
    assert a["first_row"].tolist() == c.row_offsets[:-1].tolist()
    assert (a["first_row"] + a["nrows"]).tolist() == c.row_offsets[1:].tolist()
    assert a["flag_mask"].tolist() == c.flag_mask.tolist()


@pytest.mark.parametrize("make", [lambda h: hits.best(h, 2), lambda h: hits.combinations(h, 2)])
def test_asarray_gives_the_records(run, make):
    table = make(run)
    assert np.asarray(table).tobytes() == table.to_numpy().tobytes()
    assert np.array(table).dtype == table.to_numpy().dtype
    # a record array of the caller's own: changing it changes nothing else
    a = np.asarray(table)
    a["event"] = -1
    assert table.event.min() >= 0
    assert np.asarray(table[:0]).shape == (0,)
    if np.lib.NumpyVersion(np.__version__) >= "2.0.0":
        with pytest.raises(ValueError, match="holds no record array to share"):
            np.asarray(table, copy=False)


# ---- awkward-array ---------------------------------------------------------


@pytest.fixture
def ak():
    return pytest.importorskip("awkward")


MAKERS = {
    "hits": lambda h: h,
    "combinations r=2": lambda h: hits.combinations(h, 2),
    "best r=1": lambda h: hits.best(h, 1),
    "best r=3": lambda h: hits.best(h, 3),
    "selected combinations": lambda h: hits.combinations(h, 3)[::-2][::-1],
    "selected best": lambda h: hits.best(h, 2)[1::3],
}


@pytest.mark.parametrize("flags", ["none", "all", "some"])
@pytest.mark.parametrize("make", MAKERS.values(), ids=MAKERS.keys())
def test_awkward_round_trip_is_bit_for_bit(ak, make, flags):
    obj = make(run_of(40, seed=5, flags=flags))
    back = hits.from_awkward(hits.to_awkward(obj))
    same(obj, back)


@pytest.mark.parametrize(
    "make",
    [
        lambda: run_of(0, seed=1),
        lambda: hits.best(run_of(0, seed=1), 2),
        lambda: run_of(5, seed=2, keys=()),
        lambda: hits.combinations(run_of(5, seed=2, keys=()), 1),
        lambda: hits.best(run_of(3, seed=3), 2**40),
        lambda: hits.combinations(run_of(3, seed=3), 50),
    ],
    ids=["no events", "best of no events", "no keys", "no keys, no rows", "r beyond", "no rows"],
)
def test_awkward_round_trip_of_empty_runs_and_tables(ak, make):
    obj = make()
    same(obj, hits.from_awkward(hits.to_awkward(obj)))


def test_the_awkward_form_describes_itself(ak, run):
    b = hits.best(run, 2)
    a = hits.to_awkward(b)
    assert ak.parameters(a)["korvane.hits"] == {"type": "Best", "r": 2, "keys": list(run.keys)}
    assert ak.num(a, axis=1).tolist() == np.bincount(b.event, minlength=run.nevents).tolist()
    assert ak.flatten(a.key).tolist() == b.key.tolist()
    # each row's hits are those of its event
    h = hits.to_awkward(run)
    assert ak.parameters(h)["korvane.hits"] == {"type": "Hits", "keys": list(run.keys)}
    assert ak.flatten(a.hits.t, axis=1).tolist() == [h.t[e].tolist() for e in b.event]
    c = hits.to_awkward(hits.combinations(run, 2))
    assert ak.fields(c) == ["members", "flag", "rows", "hits"]
    assert ak.fields(c.rows) == ["choice", "key", "pz", "px", "py", "ke"]


def test_rows_dropped_in_awkward_come_back_over_the_whole_run(ak, run):
    b = hits.best(run, 2)
    a = hits.to_awkward(b)
    same(hits.from_awkward(a[a.pz > 0]), b[b.sums[:, 0] > 0])
    same(hits.from_awkward(a[7:]), b[b.event >= 7])
    c = hits.combinations(run, 2)
    a = hits.to_awkward(c)
    same(hits.from_awkward(a[ak.num(a.rows, axis=2) > 1]), c[np.diff(c.row_offsets) > 1])


def test_from_awkward_refuses_what_it_cannot_rebuild(ak, run):
    b = hits.best(run, 2)
    a = hits.to_awkward(b)
    with pytest.raises(ValueError, match="the rows' 'hits' must index the hits of every event"):
        hits.from_awkward(ak.to_packed(a))
    with pytest.raises(ValueError, match=re.escape("keys ('x',) are not the keys")):
        hits.from_awkward(a, keys=("x",))
    with pytest.raises(ValueError, match="must name the type Hits, Combinations or Best"):
        hits.from_awkward(ak.with_parameter(a, "korvane.hits", {"type": "Edges"}))
    # rows naming a hit of another event
    arrays = [np.array(getattr(b, name)) for name in BEST_ARRAYS]
    arrays[1][4, 1] = run.offsets[b.event[4] + 1]
    bad = hits.Best(run, 2, tuple(arrays))
    message = "members[4, 1] = %d is not a hit of event %d" % (arrays[1][4, 1], b.event[4])
    with pytest.raises(ValueError, match=re.escape(message)):
        hits.from_awkward(hits.to_awkward(bad))


def test_to_awkward_needs_the_rows_of_an_event_together(ak, run):
    b = hits.best(run, 2)
    late = int(np.flatnonzero(b.event > b.event[0])[0])
    with pytest.raises(ValueError, match=re.escape("event[1] = %d after" % b.event[0])):
        hits.to_awkward(b[[late, 0]])
    with pytest.raises(TypeError, match="obj must be a korvane.hits.Hits, Combinations or Best"):
        hits.to_awkward(np.zeros(3))
