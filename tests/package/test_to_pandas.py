"""to_pandas of the hit tables, the pulses and a Dask selection: one row per
record, vector columns split into named scalars, copies of korvane's arrays;
without pandas, an ImportError that names the extra."""

import sys

import numpy as np
import pytest

from korvane import hits, vsk
from korvane.testing import write_vsk

KEYS = ("H+", "C+")


@pytest.fixture
def h():
    """Three events of 3, 0 and 4 hits; two keys, some hits without a result
    under one; flags on some hits."""
    rng = np.random.default_rng(4)
    n = 7
    mask = np.ones((n, 2), bool)
    mask[[1, 4], 0] = False
    mask[5, 1] = False
    return hits.Hits(
        [0, 3, 3, 7],
        rng.normal(size=n),
        rng.normal(size=n),
        rng.normal(size=n),
        rng.normal(size=(n, 2, 4)),
        mask,
        KEYS,
        flag=np.arange(n, dtype=np.int32) * 3,
        flag_mask=np.arange(n) % 2 == 0,
    )


def _find_hits(p):
    """One hit per pulse of channel 0, at its first sample, under one key."""
    on0 = p.channel == 0
    event = p.event[on0] - p.global_start
    offsets = np.concatenate([[0], np.cumsum(np.bincount(event, minlength=len(p)))])
    n = int(on0.sum())
    t = p.first[on0].astype(np.float64)
    results = np.stack([t, -t, t / 2, np.ones(n)], axis=1).reshape(n, 1, 4)
    return hits.Hits(offsets, t, t / 3, -t, results, np.ones((n, 1), bool), ("p",))


@pytest.fixture
def run(tmp_path):
    paths = []
    rng = np.random.default_rng(8)
    for name, nevents in (("a.vsk", 6), ("b.vsk", 4)):
        events = []
        for tag in range(nevents):
            starts = rng.choice(np.arange(0, 30, 5), size=int(rng.integers(0, 4)), replace=False)
            events.append((tag, [[(int(s), [1, 2]) for s in sorted(starts)], [(3, [4])]]))
        write_vsk(tmp_path / name, events, nsamples=40, channels=[0, 2])
        paths.append(str(tmp_path / name))
    return paths


def _selection(run):
    kd = pytest.importorskip("korvane.dask")
    dask = pytest.importorskip("dask")
    with dask.config.set(scheduler="sync"):
        # A file listed twice in a run is one category of the file column.
        return kd.select(run + run[:1], _find_hits, 2, 3, seed=5).compute()


TABLES = {
    "Hits": lambda h, run: h,
    "Combinations": lambda h, run: hits.combinations(h, 2),
    "Best": lambda h, run: hits.best(h, 3),
    "Pulses": lambda h, run: vsk.open(run[0]).pulses(),
    "Selection": lambda h, run: _selection(run),
}


@pytest.mark.parametrize("make", TABLES.values(), ids=TABLES.keys())
def test_without_pandas_the_error_names_the_extra(h, run, make, monkeypatch):
    table = make(h, run)
    monkeypatch.setitem(sys.modules, "pandas", None)  # import pandas fails
    with pytest.raises(ImportError) as info:
        table.to_pandas()
    message = str(info.value)
    assert message.startswith("%s.to_pandas needs pandas" % type(table).__name__)
    assert 'pip install "korvane[pandas]"' in message


def _check_copies(df, *arrays):
    for a in arrays:
        for name in df.columns:
            column = df[name].to_numpy()
            if column.dtype != object:
                assert not np.shares_memory(column, a), name


def test_hits_one_row_per_hit_with_per_key_results(h):
    pytest.importorskip("pandas")
    df = h.to_pandas()
    keyed = ["%s.%s" % (k, c) for k in KEYS for c in ("mask", "pz", "px", "py", "ke")]
    assert list(df.columns) == ["event", "t", "x", "y", "flag", "flag_mask"] + keyed
    assert df.index.tolist() == list(range(7))  # the hit index
    assert df["event"].tolist() == [0, 0, 0, 2, 2, 2, 2]
    for name in ("t", "x", "y", "flag", "flag_mask"):
        assert df[name].to_numpy().tobytes() == getattr(h, name).tobytes(), name
    assert df["flag"].dtype == np.int32 and df["flag_mask"].dtype == bool
    for k, key in enumerate(KEYS):
        assert df[key + ".mask"].tolist() == h.mask[:, k].tolist()
        for i, c in enumerate(("pz", "px", "py", "ke")):
            want = np.where(h.mask[:, k], h.results[:, k, i], np.nan)
            np.testing.assert_array_equal(df["%s.%s" % (key, c)].to_numpy(), want)
    _check_copies(df, h.t, h.x, h.y, h.results, h.flag)
    plain = hits.Hits([0, 1], [1.0], [2.0], [3.0], np.ones((1, 1, 4)), [[True]], ("p",))
    assert list(plain.to_pandas().columns)[:5] == ["event", "t", "x", "y", "p.mask"]


@pytest.mark.parametrize("r", [2, 3])
def test_best_and_combinations_split_members_choices_and_sums(h, r):
    pytest.importorskip("pandas")
    b = hits.best(h, r)
    df = b.to_pandas()
    members = ["members_%d" % i for i in range(r)]
    choices = ["choice_%d" % i for i in range(r)]
    sums = ["pz", "px", "py", "ke"]
    assert list(df.columns) == (
        ["event"] + members + ["flag", "flag_mask"] + choices + ["key"] + sums + ["sqsum"]
    )
    assert len(df) == len(b) > 0
    assert df[members].to_numpy().tolist() == b.members.tolist()
    assert df[choices].to_numpy().tolist() == b.choice.tolist()
    assert df[sums].to_numpy().tobytes() == np.ascontiguousarray(b.sums).tobytes()
    assert df["key"].tolist() == b.key.tolist()
    for name in ("event", "flag", "flag_mask", "sqsum"):
        assert df[name].tolist() == getattr(b, name).tolist(), name
    _check_copies(df, b.members, b.sums, b.event)

    c = hits.combinations(h, r)
    df = c.to_pandas()
    record = c.to_numpy()
    assert list(df.columns) == ["event"] + members + ["flag", "flag_mask", "first_row", "nrows"]
    assert df[members].to_numpy().tolist() == record["members"].tolist()
    for name in ("event", "flag", "flag_mask", "first_row", "nrows"):
        assert df[name].tolist() == record[name].tolist(), name


def test_empty_tables_keep_their_columns():
    pytest.importorskip("pandas")
    lone = hits.Hits([0, 1], [1.0], [2.0], [3.0], np.ones((1, 1, 4)), [[True]], ("p",))
    for table in (hits.best(lone, 2), hits.combinations(lone, 2)):
        df = table.to_pandas()
        assert len(df) == 0 and {"members_0", "members_1"} <= set(df.columns)


def test_pulses_one_row_per_pulse(run):
    pytest.importorskip("pandas")
    with vsk.open(run[0]) as f:
        p = f.pulses(2, 6)
    df = p.to_pandas()
    assert list(df.columns) == ["event", "channel", "first", "length", "offset"]
    assert len(df) == p.npulses > 0
    for name in df.columns:
        assert df[name].to_numpy().tobytes() == getattr(p, name).tobytes(), name
    assert df["event"].min() >= 2  # counted like global_start
    _check_copies(df, p.event, p.first, p.offset)


def test_selection_one_row_per_kept_combination(run):
    pytest.importorskip("pandas")
    sel = _selection(run)
    df = sel.to_pandas()
    split = ["%s_%d" % (name, i) for name in ("t", "x", "y") for i in range(2)]
    assert list(df.columns) == (
        ["file", "event", "entry", "tag", "members_0", "members_1"]
        + split
        + ["flag", "flag_mask", "key", "pz", "px", "py", "ke"]
    )
    assert len(df) == len(sel) > 0
    assert list(df["file"].cat.categories) == run
    assert df["file"].astype(str).tolist() == [sel.files[i] for i in sel.file]
    assert set(df["file"]) == set(run)  # the repeated first file's rows are there too
    for name in ("event", "entry", "tag", "flag", "flag_mask", "key"):
        assert df[name].tolist() == getattr(sel, name).tolist(), name
    assert df[["members_0", "members_1"]].to_numpy().tolist() == sel.members.tolist()
    for name in ("t", "x", "y"):
        got = df[["%s_0" % name, "%s_1" % name]].to_numpy()
        assert got.tobytes() == np.ascontiguousarray(getattr(sel, name)).tobytes()
    assert df[["pz", "px", "py", "ke"]].to_numpy().tolist() == sel.sums.tolist()
