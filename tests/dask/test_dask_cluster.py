"""korvane.dask on a local cluster of two worker processes: the hit road per partition
gives what a plain loop over the same files gives, bad files are named, and a worker
killed in the middle of a run changes nothing in its result."""

import collections
import contextlib
import functools
import logging
import os
import re
import signal
import tempfile
import time

import numpy as np
import pytest

dask = pytest.importorskip("dask")
distributed = pytest.importorskip("distributed")
kd = pytest.importorskip("korvane.dask")

from korvane import hits, vsk  # noqa: E402
from korvane.testing import write_vsk  # noqa: E402

NSAMPLES = 48
KEYS = ("a", "b")


def _hits(nevents, event, t, x):
    """Hits from pulse starts: two keys, key "b" only on hits at even times."""
    offsets = np.concatenate([[0], np.cumsum(np.bincount(event, minlength=nevents))])
    t = np.asarray(t, dtype=np.float64)
    x = np.asarray(x, dtype=np.float64)
    results = np.stack(
        [
            np.stack([t - 20, x - 30, 0.25 * t, t + x], axis=1),
            np.stack([20 - 0.5 * t, x - 31, -0.25 * t, 2 * x], axis=1),
        ],
        axis=1,
    )
    mask = np.stack([np.ones(len(t), bool), t % 2 == 0], axis=1)
    return hits.Hits(offsets, t, x, np.zeros(len(t)), results, mask, KEYS)


def hits_from_pulses(p):
    """Every channel-0 pulse is a hit at its first sample, its x the first value."""
    on0 = p.channel == 0
    return _hits(len(p.tags), p.event[on0] - p.entry_start, p.first[on0], p.values[p.offset[on0]])


def hits_from_waves(w):
    """The same hits from the dense form: where channel 0 turns non-zero."""
    row = w.waves[:, 0, :]
    before = np.concatenate([np.zeros((len(row), 1)), row[:, :-1]], axis=1)
    event, t = np.nonzero((row != 0) & (before == 0))
    return _hits(len(w.tags), event, t, row[event, t])


EDGE_OPTIONS = {"method": "threshold", "threshold": 1.0}


def hits_from_edges(e):
    """Every channel-0 edge is a hit at its time, its x the edge's amplitude."""
    on0 = e.channel == 0
    return _hits(e.nevents, e.event[on0] - e.entry_start, e.time[on0], e.amplitude[on0])


def too_few_events(p):
    return _hits(len(p.tags) - 1, np.zeros(0, np.int64), [], [])


def events(n, seed):
    rng = np.random.default_rng(seed)
    out = []
    for e in range(n):
        starts = sorted(
            rng.choice(
                np.arange(0, NSAMPLES - 4, 5), size=rng.integers(0, 6), replace=False
            ).tolist()
        )
        out.append(
            (
                seed * 100 + e,
                [[(s, rng.integers(1, 60, 3).tolist()) for s in starts], [(3, [4, 4])]],
            )
        )
    return out


@pytest.fixture(scope="module")
def run(tmp_path_factory):
    d = tmp_path_factory.mktemp("cluster-run")
    paths = []
    for i, n in enumerate((23, 9, 0, 31)):
        p = d / ("good%d.vsk" % i)
        write_vsk(p, events(n, i + 1), nsamples=NSAMPLES, channels=[0, 1])
        paths.append(p)
    return paths


@contextlib.contextmanager
def local_cluster():
    """A client of two worker processes of one thread each, each under a nanny."""
    for name in (
        "distributed",
        "distributed.scheduler",
        "distributed.worker",
        "distributed.nanny",
        "distributed.core",
        "distributed.http.proxy",
    ):
        logging.getLogger(name).setLevel(logging.CRITICAL)
    with distributed.LocalCluster(
        n_workers=2,
        threads_per_worker=1,
        processes=True,
        dashboard_address=None,
        # The scheduler's HTTP server on a free port: its default port may be
        # taken (by another cluster), and the attempt leaks a socket.
        scheduler_kwargs={"dashboard": False, "dashboard_address": "127.0.0.1:0"},
        silence_logs=logging.CRITICAL,
    ) as cluster:
        with distributed.Client(cluster) as c:
            yield c


@pytest.fixture(scope="module")
def client():
    with local_cluster() as c:
        yield c


def gather(client, collection):
    """Compute on the cluster; a result that cannot come back fails the test, not hangs it."""
    return client.compute(collection).result(timeout=60)


def plain_loop(paths, step, find_hits, form, r, disjoint, seed, white=None):
    """The same road, file by file and range by range, in this process."""
    rows = {name: [] for name in ("file", "event", "tag", "t", "sums", "key", "flag_mask")}
    nevents = 0
    for fi, path in enumerate(paths):
        with vsk.open(path) as f:
            for start in range(0, len(f), step):
                stop = min(start + step, len(f))
                if form == "pulses":
                    batch = f.pulses(start, stop)
                elif form == "edges":
                    batch = f.edges(start, stop, **EDGE_OPTIONS)
                else:
                    batch = f.read(start, stop)
                h = find_hits(batch)
                b = hits.best(h, r, None, white)
                if disjoint:
                    s = np.random.SeedSequence(seed, spawn_key=(fi, start))
                    b = b[hits.disjoint(b, seed=int(s.generate_state(1, np.uint32)[0]))]
                rows["file"].append(np.full(len(b), fi))
                rows["event"].append(b.event + start)
                rows["tag"].append(batch.tags[b.event])
                rows["t"].append(h.t[b.members])
                rows["sums"].append(b.sums)
                rows["key"].append(b.key)
                rows["flag_mask"].append(b.flag_mask)
                nevents += stop - start
    return {k: np.concatenate(v) for k, v in rows.items()}, nevents


def assert_same(sel, expected, nevents, paths):
    want, n = expected
    assert sel.nevents == n == nevents
    assert sel.files == tuple(os.fspath(p) for p in paths)
    for name, value in want.items():
        np.testing.assert_array_equal(getattr(sel, name), value, err_msg=name)
    starts = np.concatenate([[0], np.cumsum([len(vsk.open(p)) for p in paths])])
    np.testing.assert_array_equal(sel.entry, starts[sel.file] + sel.event)


@pytest.mark.parametrize(
    "form, find_hits, r, disjoint, white",
    [
        ("pulses", hits_from_pulses, 2, True, None),
        ("pulses", hits_from_pulses, 3, False, {"a,b,a", "b,a,a"}),
        ("waves", hits_from_waves, 2, True, None),
        ("edges", hits_from_edges, 2, True, None),
    ],
)
def test_select_equals_a_plain_loop(client, run, form, find_hits, r, disjoint, white):
    options = EDGE_OPTIONS if form == "edges" else None
    sel = gather(
        client,
        kd.select(
            run,
            find_hits,
            r,
            4,
            form=form,
            disjoint=disjoint,
            seed=11,
            choice_white_list=white,
            edges=options,
        ),
    )
    assert len(sel) > 20
    assert_same(
        sel,
        plain_loop(run, 4, find_hits, form, r, disjoint, 11, white),
        sum(len(vsk.open(p)) for p in run),
        run,
    )


def test_result_does_not_depend_on_the_scheduler(client, run):
    graph = kd.select(run, hits_from_pulses, 2, 5, seed=3)
    on_cluster = gather(client, graph)
    alone = graph.compute(scheduler="sync")
    threads = graph.compute(scheduler="threads")
    for other in (alone, threads):
        for name in ("entry", "t", "sums", "key"):
            np.testing.assert_array_equal(getattr(on_cluster, name), getattr(other, name))
    # Without a seed one is drawn once for the graph: recomputing it repeats itself.
    unseeded = kd.select(run, hits_from_pulses, 2, 5)
    np.testing.assert_array_equal(gather(client, unseeded).t, gather(client, unseeded).t)


def test_a_selection_with_its_hits_persists_on_the_cluster(client, run):
    graph = kd.select(run, hits_from_pulses, 2, 5, seed=3, hits=True)
    alone = graph.compute(scheduler="sync")
    held = client.persist(graph)  # the partitions' hits stay in the workers
    assert type(held) is kd.Lazy
    for got in (gather(client, graph), gather(client, held)):
        assert got.hits.keys == KEYS and got.hits.nhits == alone.nhits > 20
        for name in ("offsets", "t", "x", "results", "mask"):
            want = getattr(alone.hits, name)
            assert getattr(got.hits, name).tobytes() == want.tobytes(), name
        np.testing.assert_array_equal(got.members, alone.members)


def test_waves_and_pulses_on_the_cluster_equal_the_files(client, run):
    waves = gather(client, kd.read_waves(run, 6))
    np.testing.assert_array_equal(waves, np.concatenate([vsk.open(p).read().waves for p in run]))
    bag = kd.read_pulses(run, 6)
    assert gather(client, bag.map(lambda p: p.npulses).sum()) == sum(
        vsk.open(p).pulses().npulses for p in run
    )
    # The batches themselves come back from the worker processes whole.
    for got in gather(client, bag):
        want = vsk.open(got.file).pulses(got.entry_start, got.entry_stop)
        for name in ("tags", "event", "channel", "first", "length", "offset", "samples", "values"):
            np.testing.assert_array_equal(getattr(got, name), getattr(want, name))


def bad_files(d):
    """(name, bytes) of files that must fail among good ones."""
    text = d / "notes.vsk"
    text.write_bytes(b"run notes: the beam was unstable after midnight\n" * 3)
    outside = d / "outside.vsk"
    write_vsk(
        outside,
        events(6, 7) + [(99, [[(NSAMPLES - 2, [5, 5, 5, 5])], [(3, [4, 4])]])],
        nsamples=NSAMPLES,
        channels=[0, 1],
    )
    return [text, outside]


@pytest.mark.parametrize("which", [0, 1])
def test_a_bad_file_among_good_ones_is_named(client, run, tmp_path, which):
    bad = bad_files(tmp_path)[which]
    paths = [run[0], bad, run[1]]
    with pytest.raises(ValueError, match=re.escape(bad.name)):
        gather(client, kd.select(paths, hits_from_pulses, 2, 4, seed=1))
    with pytest.raises(ValueError, match=re.escape(bad.name)):
        gather(client, kd.read_waves(paths, 4))


def test_find_hits_giving_the_wrong_events_is_refused(client, run):
    with pytest.raises(
        ValueError,
        match=r"find_hits returned hits of (\d+) events for a batch "
        r"of \d+ events \(on .*good\d.vsk events \[\d+, \d+\)\)",
    ):
        gather(client, kd.select(run, too_few_events, 2, 4, seed=1))
    with pytest.raises(TypeError, match="find_hits must return a korvane.hits.Hits, not int"):
        gather(client, kd.select(run, len, 2, 4, seed=1))


def crowded_events(n, seed):
    """Events of 20 pulses on channel 0: thousands of combinations of three hits each."""
    rng = np.random.default_rng(seed)
    return [
        (
            e,
            [
                [
                    (s, rng.integers(1, 60, 3).tolist())
                    for s in sorted(rng.choice(np.arange(0, 395, 5), 20, replace=False).tolist())
                ],
                [(3, [4, 4])],
            ],
        )
        for e in range(n)
    ]


def logged_hits(log, p):
    """hits_from_pulses, leaving a file in log named for the partition at every start."""
    prefix = "%s-%d-" % (os.path.basename(p.file), p.entry_start)
    os.close(tempfile.mkstemp(dir=log, prefix=prefix)[0])
    return hits_from_pulses(p)


def test_a_worker_killed_in_the_middle_changes_nothing(tmp_path):
    paths = []
    for i in range(4):
        paths.append(tmp_path / ("crowded%d.vsk" % i))
        write_vsk(paths[-1], crowded_events(3000, i), nsamples=400, channels=[0, 1])
    log = tmp_path / "starts"
    log.mkdir()
    find_hits = functools.partial(logged_hits, str(log))
    # The run without a kill, in this process.
    want = kd.select(paths, find_hits, 3, 250, seed=5).compute(scheduler="sync")
    for f in log.iterdir():
        f.unlink()
    with local_cluster() as client:
        graph = kd.select(paths, find_hits, 3, 250, seed=5)
        npartitions = len(kd.partitions(paths, 250))
        pids = client.run(os.getpid)
        future = client.compute(graph)
        # Kill a worker once it holds a finished partition, so that the partition
        # is lost with it and must be found again, while others are still to run.
        deadline = time.monotonic() + 120
        victim = None
        while victim is None and time.monotonic() < deadline and not future.done():
            held = {
                k: w
                for k, w in client.who_has().items()
                if str(k).startswith("_select_partition") and w
            }
            if held:
                assert len(held) < npartitions - 4, "most partitions were done before the kill"
                victim = pids[next(iter(held.values()))[0]]
                os.kill(victim, signal.SIGKILL)
            else:
                time.sleep(0.02)
        assert victim is not None, "no partition was ever finished in a worker"
        got = future.result(timeout=180)
    # Every partition ran, and the lost one (at least) ran twice.
    starts = collections.Counter(f.name.rsplit("-", 1)[0] for f in log.iterdir())
    assert len(starts) == npartitions
    assert max(starts.values()) >= 2, "no partition was found again after the kill"
    assert got.nevents == want.nevents == 12000
    assert got.files == want.files
    np.testing.assert_array_equal(got.key, want.key)
    for name in ("file", "event", "entry", "tag", "t", "x", "y", "flag", "flag_mask", "sums"):
        a, b = getattr(got, name), getattr(want, name)
        assert (a.dtype, a.shape) == (b.dtype, b.shape), name
        assert a.tobytes() == b.tobytes(), name  # bit for bit
