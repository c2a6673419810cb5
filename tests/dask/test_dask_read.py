"""korvane.dask: partitions of a run, the lazy pulse bag and wave array, argument errors."""

import functools
import os
import pickle
import threading
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

dask = pytest.importorskip("dask")
kd = pytest.importorskip("korvane.dask")

import dask.array as da  # noqa: E402
import dask.bag as db  # noqa: E402
from dask.delayed import Delayed  # noqa: E402

from korvane import hits, vsk  # noqa: E402
from korvane.testing import write_vsk  # noqa: E402

NSAMPLES = 40
COUNTS = (5, 0, 7, 1)


def events(n, seed):
    """Events with 0-3 pulses on channel 0 and one on channel 2, tags from seed."""
    rng = np.random.default_rng(seed)
    out = []
    for e in range(n):
        starts = sorted(
            rng.choice(
                np.arange(0, NSAMPLES - 4, 6), size=rng.integers(0, 4), replace=False
            ).tolist()
        )
        out.append(
            (
                seed * 1000 + e,
                [
                    [(s, rng.integers(1, 90, 3).tolist()) for s in starts],
                    [(int(rng.integers(0, NSAMPLES - 2)), [7, -3])],
                ],
            )
        )
    return out


@pytest.fixture(scope="module")
def run(tmp_path_factory):
    """Four files of 5, 0, 7 and 1 events; channels 0 and 2, calibrated."""
    d = tmp_path_factory.mktemp("run")
    paths = []
    for i, n in enumerate(COUNTS):
        p = d / ("run%d.vsk" % i)
        write_vsk(
            p,
            events(n, i + 1),
            nsamples=NSAMPLES,
            channels=[0, 2],
            calibration=[{"baseline": 2, "gain": 0.5}, {"baseline": -1, "gain": 2.0}],
        )
        paths.append(p)
    return paths


@pytest.fixture(autouse=True)
def _sync():
    with dask.config.set(scheduler="sync"):
        yield


@pytest.mark.parametrize("step", [1, 3, 5, 100])
def test_partitions_cover_every_event_once_in_run_order(run, step):
    parts = kd.partitions(run, step)
    expected, entry = [], 0
    for fi, n in enumerate(COUNTS):
        expected += [
            (os.fspath(run[fi]), fi, a, min(a + step, n), entry + a) for a in range(0, n, step)
        ]
        entry += n
    assert [(p.path, p.file_index, p.start, p.stop, p.entry_start) for p in parts] == expected
    assert [p.index for p in parts] == list(range(len(parts)))
    assert pickle.loads(pickle.dumps(parts)) == parts


def test_one_path_is_a_run_of_one_file(run):
    assert kd.partitions(run[2], 4) == kd.partitions([os.fspath(run[2])], 4)


@pytest.mark.parametrize(
    "channels, dtype", [(None, "float64"), ([2], "float64"), ([2, 0], "float32")]
)
def test_read_waves_equals_reading_each_file(run, channels, dtype):
    waves = kd.read_waves(run, 3, channels=channels, dtype=dtype)
    expected = np.concatenate([vsk.open(p).read(channels=channels, dtype=dtype).waves for p in run])
    assert waves.shape == expected.shape and waves.dtype == expected.dtype
    assert waves.chunks[0] == (3, 2, 3, 3, 1, 1)
    got = waves.compute()
    assert got.dtype == expected.dtype
    np.testing.assert_array_equal(got, expected)


def test_read_waves_of_a_run_without_events(tmp_path):
    p = tmp_path / "empty.vsk"
    write_vsk(p, [], nsamples=NSAMPLES, channels=[0, 2])
    waves = kd.read_waves([p], 10)
    assert waves.shape == (0, 2, NSAMPLES)
    assert waves.compute().shape == (0, 2, NSAMPLES)


def test_read_pulses_gives_each_ranges_batch(run):
    bag = kd.read_pulses(run, 4, channels=[0])
    batches = bag.compute()
    expected = [
        vsk.open(p).pulses(a, min(a + 4, n), channels=[0])
        for p, n in zip(run, COUNTS)
        for a in range(0, n, 4)
    ]
    assert bag.npartitions == len(expected) == len(batches)
    for got, want in zip(batches, expected):
        assert (got.file, got.entry_start, got.entry_stop) == (
            want.file,
            want.entry_start,
            want.entry_stop,
        )
        for name in ("tags", "event", "channel", "first", "length", "offset", "values"):
            np.testing.assert_array_equal(getattr(got, name), getattr(want, name))


EDGE_OPTIONS = {"method": {0: "fraction", 2: "threshold"}, "threshold": {0: 0.0, 2: 1.0}}


def test_read_edges_gives_each_ranges_edges(run):
    bag = kd.read_edges(run, 4, **EDGE_OPTIONS)
    batches = bag.compute()
    expected = [
        vsk.open(p).edges(a, min(a + 4, n), **EDGE_OPTIONS)
        for p, n in zip(run, COUNTS)
        for a in range(0, n, 4)
    ]
    assert bag.npartitions == len(expected) == len(batches)
    assert batches == expected
    assert sum(len(e) for e in batches) > 10


def test_select_sums_a_summary_of_every_partitions_hits(run):
    def hits_of(e):
        counts = np.bincount(e.event - e.global_start, minlength=e.nevents)
        offsets = np.concatenate([[0], np.cumsum(counts)])
        n = len(e)
        one = np.ones((n, 1), bool)
        return hits.Hits(offsets, e.time, e.amplitude, np.zeros(n), np.ones((n, 1, 4)), one, ("a",))

    def summary(h):
        return np.array([len(h.t), h.t.sum()])

    sel = kd.select(
        run, hits_of, 2, 4, form="edges", edges=EDGE_OPTIONS, seed=1, summary=summary
    ).compute()
    every = [vsk.open(p).edges(**EDGE_OPTIONS) for p in run]
    np.testing.assert_allclose(
        sel.summary, [sum(len(e) for e in every), sum(e.time.sum() for e in every)]
    )
    assert kd.select(run, hits_of, 2, 4, form="edges", edges=EDGE_OPTIONS).compute().summary is None


def _pulse_hits(p, flags="none", keys=("a", "b")):
    """Every channel-0 pulse a hit: t its first sample, x its first value.
    flags: "none"; "some" (only batches starting at an even event carry
    flags); "masked" (every batch, hits at odd t without theirs)."""
    on0 = p.channel == 0
    event = p.event[on0] - p.global_start
    offsets = np.concatenate([[0], np.cumsum(np.bincount(event, minlength=len(p.tags)))])
    t = p.first[on0].astype(np.float64)
    x = p.values[p.offset[on0]]
    results = np.stack([np.stack([t, x, -t, t + x], axis=1)] * len(keys), axis=1)
    mask = np.ones((len(t), len(keys)), bool)
    mask[:, -1] = t % 3 != 0
    flag = flag_mask = None
    if flags == "masked" or (flags == "some" and p.entry_start % 2 == 0):
        flag = (t * 10).astype(np.int32)
    if flags == "masked":
        flag_mask = t % 2 == 0
    h = hits.Hits(offsets, t, x, -x, results, mask, keys, flag, flag_mask=flag_mask)
    return h


@pytest.mark.parametrize("flags", ["none", "some", "masked"])
def test_select_keeps_every_hit_of_the_run(run, flags):
    find_hits = functools.partial(_pulse_hits, flags=flags)
    sel = kd.select(run, find_hits, 2, 3, seed=1, hits=True).compute()
    batches = [
        find_hits(vsk.open(p).pulses(a, min(a + 3, n)))
        for p, n in zip(run, COUNTS)
        for a in range(0, n, 3)
    ]
    h = sel.hits
    assert (h.nevents, h.nhits, h.keys) == (sum(COUNTS), sel.nhits, ("a", "b"))
    assert sel.nhits == sum(b.nhits for b in batches) > 10
    np.testing.assert_array_equal(
        np.diff(h.offsets), np.concatenate([np.diff(b.offsets) for b in batches])
    )
    for name in ("t", "x", "y", "results", "mask"):
        want = np.concatenate([getattr(b, name) for b in batches])
        assert getattr(h, name).tobytes() == want.tobytes(), name
    if flags == "none":
        assert h.flag is None and h.flag_mask is None
    else:
        carried = [b.flag is not None for b in batches for _ in range(b.nhits)]
        with_flag = [b.flag if b.flag is not None else np.zeros(b.nhits, np.int32) for b in batches]
        np.testing.assert_array_equal(h.flag, np.concatenate(with_flag))
        masks = [
            b.flag_mask if b.flag_mask is not None else np.ones(b.nhits, bool) for b in batches
        ]
        np.testing.assert_array_equal(h.flag_mask, np.concatenate(masks) & carried)
    # The members are rows of the run's hits: of the kept combination's event.
    hit_entry = np.repeat(np.arange(h.nevents), np.diff(h.offsets))
    assert (hit_entry[sel.members] == sel.entry[:, None]).all()
    for name in ("t", "x", "y"):
        np.testing.assert_array_equal(getattr(h, name)[sel.members], getattr(sel, name))
    # Without hits=True the same selection, the same hit numbers.
    alone = kd.select(run, find_hits, 2, 3, seed=1).compute()
    assert alone.hits is None and alone.nhits == sel.nhits
    for name in ("members", "entry", "t", "sums", "key"):
        np.testing.assert_array_equal(getattr(alone, name), getattr(sel, name))


def test_hits_of_one_run_need_the_same_keys(run):
    def find_hits(p):
        return _pulse_hits(p, keys=("a",) if p.file.endswith("run2.vsk") else ("a", "b"))

    with pytest.raises(
        ValueError,
        match=r"keys \('a', 'b'\) on .*run0.vsk events \[0, 3\) but "
        r"of keys \('a',\) on .*run2.vsk events \[0, 3\)",
    ):
        kd.select(run, find_hits, 1, 3, seed=1, hits=True).compute()
    # Without the hits, each partition's keys are its own business.
    assert len(kd.select(run, find_hits, 1, 3, seed=1).compute()) > 0


def test_the_lazy_results_are_dask_collections_of_their_own_type(run):
    lazy = kd.select(run, _pulse_hits, 2, 3, seed=1)
    assert isinstance(lazy, Delayed) and type(lazy) is kd.Lazy
    want = lazy.compute()
    again = pickle.loads(pickle.dumps(lazy))
    persisted = lazy.persist()
    assert type(again) is type(persisted) is kd.Lazy
    for got in (dask.compute(lazy)[0], again.compute(), persisted.compute()):
        assert isinstance(got, kd.Selection)
        assert got.t.tobytes() == want.t.tobytes()
    bag = kd.read_pulses(run, 3)
    assert isinstance(bag, db.Bag) and type(bag) is type(bag.persist()) is kd.LazyBag
    assert [len(p) for p in bag.compute()] == [3, 2, 3, 3, 1, 1]
    waves = kd.read_waves(run, 3)
    assert isinstance(waves, da.Array) and type(waves) is kd.LazyArray
    assert waves.compute().shape == (sum(COUNTS), 2, NSAMPLES)
    assert dask.compute(waves[:, 0].sum())[0] == waves.compute()[:, 0].sum()


def test_mismatched_files_cannot_share_one_wave_array(run, tmp_path):
    other = tmp_path / "other.vsk"
    write_vsk(other, events(2, 9), nsamples=NSAMPLES + 1, channels=[0, 2])
    with pytest.raises(ValueError, match="other.vsk has channels .* of 41 samples, but .*run0"):
        kd.read_waves([run[0], other], 3)


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda run: kd.partitions(run, 0), ValueError, "step_size must be at least 1, not 0"),
        (lambda run: kd.partitions(run, 2.0), TypeError, "step_size must be an int, not float"),
        (lambda run: kd.partitions(run, True), TypeError, "step_size must be an int, not bool"),
        (lambda run: kd.partitions([], 2), ValueError, "paths is empty"),
        (lambda run: kd.partitions([run[0], 7], 2), TypeError, r"paths\[1\] must be a str"),
        (lambda run: kd.partitions(b"run0.vsk", 2), TypeError, "not bytes"),
        (lambda run: kd.read_pulses(run, 2, channels="0"), TypeError, "channels must be"),
        (
            lambda run: kd.read_waves(run, 2, channels=[1]),
            ValueError,
            r"run\d.vsk: channels \[1\] are not among the file's used channels \[0, 2\]",
        ),
        (lambda run: kd.read_waves(run, 2, dtype="int16"), ValueError, "dtype must be one of"),
        (lambda run: kd.select(run, len, 0, 2), ValueError, "r must be at least 1"),
        (lambda run: kd.select(run, len, 2, 2, form="dense"), ValueError, "form must be"),
        (lambda run: kd.select(run, None, 2, 2), TypeError, "find_hits must be callable"),
        (lambda run: kd.select(run, len, 2, 2, summary=3), TypeError, "summary must be callable"),
        (
            lambda run: kd.select(run, len, 2, 2, edges={"method": "fraction"}),
            ValueError,
            "edges: options of the edges are for form='edges' only",
        ),
        (
            lambda run: kd.select(run, len, 2, 2, form="edges", edges={"thresh": 1.0}),
            TypeError,
            "edges: unknown option 'thresh'",
        ),
        (
            lambda run: kd.read_edges(run, 2, method="cfd", threshold=1.0),
            ValueError,
            r"run0.vsk: delay: method 'cfd' needs a delay in samples \(channel 0\)",
        ),
        (
            lambda run: kd.read_edges(run, 2, method={0: "fraction"}),
            ValueError,
            "method: the dict names no value for channel 2",
        ),
        (lambda run: kd.select(run, len, 2, 2, seed=-1), ValueError, "seed must be"),
        (lambda run: kd.select(run, len, 2, 2, threads=0), ValueError, "threads must be None or"),
        (
            lambda run: kd.select(run, len, 2, 2, order="smallest"),
            ValueError,
            "order must be None or 'sqsum'",
        ),
        (
            lambda run: kd.select(run, len, 2, 2, white_list="a"),
            TypeError,
            "white_list must be a set of key names, not a single str",
        ),
        (
            lambda run: kd.select(run, len, 2, 2, choice_white_list={1}),
            TypeError,
            "choice_white_list must hold str key names, not int",
        ),
    ],
)
def test_bad_arguments_name_themselves(run, call, error, message):
    with pytest.raises(error, match=message):
        call(run)


def test_missing_file_is_named(run, tmp_path):
    missing = tmp_path / "nowhere.vsk"
    with pytest.raises(FileNotFoundError, match="nowhere.vsk"):
        kd.partitions([run[0], missing], 2)


def test_partition_seed_depends_on_the_seed_and_the_place_in_the_run():
    p = kd.Partition("a.vsk", file_index=1, start=10, stop=20, entry_start=15, index=3)
    moved = kd.Partition("b.vsk", file_index=1, start=10, stop=12, entry_start=0, index=0)
    seeds = {
        kd.partition_seed(5, p),
        kd.partition_seed(6, p),
        kd.partition_seed(5, kd.Partition("a.vsk", 2, 10, 20, 15, 3)),
        kd.partition_seed(5, kd.Partition("a.vsk", 1, 11, 20, 16, 3)),
    }
    assert len(seeds) == 4
    assert kd.partition_seed(5, moved) == kd.partition_seed(5, p)


def test_select_over_a_run_without_events_is_empty(tmp_path):
    p = tmp_path / "empty.vsk"
    write_vsk(p, [], nsamples=NSAMPLES, channels=[0, 2])
    sel = kd.select([p, p], len, 3, 10, seed=1).compute()
    assert (len(sel), sel.nevents, sel.files) == (0, 0, (os.fspath(p),) * 2)
    assert sel.t.shape == (0, 3) and sel.sums.shape == (0, 4)
    assert repr(sel) == "<Selection: 0 combinations of 3 hits from 0 events in 2 files>"
    every = kd.select([p, p], len, 3, 10, seed=1, hits=True).compute()
    assert (every.hits.nevents, every.hits.nhits, every.nhits) == (0, 0, 0)
    assert every.members.shape == (0, 3)


def _delete(path, offsets):
    os.remove(path)


def _cut_at_event(path, offsets):
    os.truncate(path, int(offsets[6]))  # a valid file of 6 events


def _cut_in_event(path, offsets):
    os.truncate(path, int(offsets[6]) + 3)


def _append(path, offsets):
    with open(path, "r+b") as f:
        f.seek(int(offsets[6]))
        tail = f.read()
        f.seek(0, os.SEEK_END)
        f.write(tail)  # three more valid events


@pytest.mark.parametrize("form", ["pulses", "waves", "edges"])
@pytest.mark.parametrize(
    "change, message",
    [
        (_delete, r"No such file.*changes.vsk"),
        (_cut_at_event, r"changes.vsk changed after the run was laid out: it had \d+ bytes"),
        (_cut_in_event, r"changes.vsk changed after the run was laid out: it had \d+ bytes"),
        (_append, r"changes.vsk changed after the run was laid out: it had \d+ bytes"),
    ],
)
def test_a_file_changed_after_the_layout_fails_naming_it(tmp_path, form, change, message):
    # Every partition of the file fails, not only those past a new end: the
    # events it holds now are not the events the run was laid out over.
    path = tmp_path / "changes.vsk"
    write_vsk(path, events(9, 3), nsamples=NSAMPLES, channels=[0, 2])
    with vsk.open(path) as f:
        offsets = f.offsets
    if form == "pulses":
        lazy = kd.read_pulses([path], 3)
    elif form == "waves":
        lazy = kd.read_waves([path], 3)
    else:
        lazy = kd.read_edges([path], 3, method="fraction")
    change(path, offsets)
    with pytest.raises((ValueError, OSError), match=message):
        lazy.compute()


def test_a_partition_made_by_hand_is_checked_against_its_range(tmp_path):
    path = tmp_path / "short.vsk"
    write_vsk(path, events(6, 3), nsamples=NSAMPLES, channels=[0, 2])
    part = kd.Partition(str(path), file_index=0, start=3, stop=9, entry_start=3, index=0)
    with pytest.raises(ValueError, match=r"short.vsk has 6 events now.*\[3, 9\)"):
        kd._read(part, "pulses", None, "float64")


def test_a_file_that_failed_is_not_kept_open(tmp_path):
    # The process's cache of open files drops a file whose read failed, so
    # that the next task reopens it rather than reusing what failed.
    path = tmp_path / "bad.vsk"
    write_vsk(path, events(6, 3), nsamples=NSAMPLES, channels=[0, 2])
    with vsk.open(path) as f:
        end = int(f.offsets[5]) + 3
    part = kd.Partition(str(path), file_index=0, start=0, stop=6, entry_start=0, index=0)
    assert len(kd._read(part, "pulses", None, "float64").event) > 0
    assert any(key[0] == str(path) for key in kd._files)
    os.truncate(path, end)
    with pytest.raises(ValueError, match="bad.vsk"):
        kd._read(part, "pulses", None, "float64")
    assert not any(key[0] == str(path) for key in kd._files)


def _edge_hits(e):
    """One hit per edge, one key."""
    counts = np.bincount(e.event - e.global_start, minlength=e.nevents)
    offsets = np.concatenate([[0], np.cumsum(counts)])
    n = len(e)
    one = np.ones((n, 1), bool)
    return hits.Hits(offsets, e.time, e.amplitude, np.zeros(n), np.ones((n, 1, 4)), one, ("a",))


def test_each_file_is_scanned_once_per_process(tmp_path, index_scans):
    paths = []
    for i in range(2):
        paths.append(str(tmp_path / ("once%d.vsk" % i)))
        write_vsk(paths[-1], events(9, i), nsamples=NSAMPLES, channels=[0, 2])
    # Threads racing for files nobody has opened yet.
    start = threading.Barrier(4)

    def count(path):
        start.wait(60)
        return len(kd._open(path))

    with ThreadPoolExecutor(4) as pool:
        assert list(pool.map(count, paths * 2)) == [9, 9, 9, 9]
    assert index_scans == {p: 1 for p in paths}
    # Two collections on four threads: their layout scans and their tasks
    # read the files scanned above.
    with dask.config.set(scheduler="threads", num_workers=4):
        assert len(kd.read_pulses(paths, 2).compute()) == 10
        sel = kd.select(paths, _edge_hits, 2, 2, form="edges", edges=EDGE_OPTIONS, seed=1)
        assert sel.compute().nevents == 18
    assert index_scans == {p: 1 for p in paths}
    # A file that changed is a new version: scanned again, once.
    write_vsk(paths[0], events(4, 7), nsamples=NSAMPLES, channels=[0, 2])
    os.utime(paths[0], ns=(0, os.stat(paths[0]).st_mtime_ns + 10**9))
    with dask.config.set(scheduler="threads", num_workers=4):
        assert kd.read_pulses(paths, 2).map(len).sum().compute() == 13
    assert index_scans == {paths[0]: 2, paths[1]: 1}
