"""korvane.vsk decodes every file as VskReader does: dense waves, pulses
recombined, tags; for any thread count, channel choice and batch size."""

import itertools

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import korvane.vsk as vsk
from korvane.brevik import VskReader
from korvane.testing import write_vsk

_names = itertools.count()


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    return tmp_path_factory.mktemp("vsk-equal")


def _section(nsamples):
    def pulse(draw):
        length = draw(st.integers(0, nsamples))
        if length == 0:
            first = draw(st.integers(-5, nsamples + 5))  # never placed, never checked
        else:
            first = draw(st.integers(0, nsamples - length))
        return first, draw(st.lists(st.integers(-32768, 32767), min_size=length, max_size=length))

    pulses = st.composite(lambda draw: pulse(draw))()
    return st.one_of(st.integers(-3, 0), st.lists(pulses, max_size=4))


@st.composite
def vsk_files(draw):
    channels = sorted(draw(st.sets(st.integers(0, 7), max_size=4)))
    nsamples = draw(st.integers(0, 40))
    calibration = [
        {
            "baseline": draw(st.integers(-32768, 32767)),
            "gain": draw(st.floats(-1e3, 1e3, allow_nan=False)),
            "fullscale": draw(st.integers(-32768, 32767)),
        }
        for _ in channels
    ]
    events = draw(
        st.lists(
            st.tuples(
                st.integers(-(2**31), 2**31 - 1),
                st.lists(_section(nsamples), min_size=len(channels), max_size=len(channels)),
            ),
            max_size=6,
        )
    )
    gap = draw(st.integers(0, 6))
    header = dict(
        nsamples=nsamples,
        channels=channels,
        calibration=calibration,
        header_length=50 + 24 * len(channels) - 4 + gap,
    )
    if channels:
        header["nchannels"] = max(channels) + 1 + draw(st.integers(0, 3))
    return events, header


def reference(path):
    """Tags and dense (n, k, nsamples) waves of VskReader."""
    tags, waves = [], []
    with VskReader(str(path)) as r:
        for d in r:
            tags.append(d["tag"])
            waves.append(np.stack([d[key] for key in list(d)[1:]]) if len(d) > 1 else None)
    return tags, waves


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(vsk_files(), st.integers(1, 4), st.sampled_from([1, 2, 3, None]), st.data())
def test_same_as_vskreader(folder, case, step, threads, data):
    events, header = case
    path = folder / ("f%d.vsk" % next(_names))
    write_vsk(path, events, **header)
    tags, dense = reference(path)
    k, ns = len(header["channels"]), header["nsamples"]
    expected = (
        np.stack([w if w is not None else np.zeros((k, ns)) for w in dense])
        if dense
        else np.zeros((0, k, ns))
    )

    _pulses_while_indexing(path, data)
    _waves_while_indexing(path, data, tags, expected)

    with vsk.open(path) as f:
        assert len(f) == len(events)
        assert f.tags.tolist() == tags and f.tags.dtype == np.int32
        for i in range(len(f)):
            ev = f[i]
            assert ev.tag == tags[i]
            assert ev.waves.dtype == np.float64 and ev.waves.shape == (k, ns)
            assert ev.waves.tobytes() == expected[i].tobytes()
        whole = f.read(threads=threads)
        assert whole.waves.tobytes() == expected.tobytes()
        pulses = f.pulses(threads=threads)
        assert pulses.to_waves().tobytes() == expected.tobytes()
        assert pulses.tags.tolist() == tags
        # Values are the raw samples through the channel's calibration.
        info = f.header.channel_info
        for p in range(pulses.npulses):
            a, n = pulses.offset[p], pulses.length[p]
            ch = info[f.header.channels.index(pulses.channel[p])]
            raw = pulses.samples[a : a + n].astype(np.float64)
            assert (ch["gain"] * (raw - ch["baseline"])).tobytes() == pulses.values[
                a : a + n
            ].tobytes()

        batches = list(f.iterate(step_size=step, form="waves", threads=threads))
        assert [b.entry_start for b in batches] == list(range(0, len(f), step))
        if batches:
            assert np.concatenate([b.waves for b in batches]).tobytes() == expected.tobytes()
            assert np.concatenate([b.tags for b in batches]).tolist() == tags
        if k:
            chosen = data.draw(
                st.lists(st.sampled_from(f.header.channels), min_size=1, unique=True)
            )
            rows = [f.header.channels.index(c) for c in chosen]
            sub = f.read(channels=chosen)
            assert sub.channels == chosen
            assert sub.waves.tobytes() == np.ascontiguousarray(expected[:, rows]).tobytes()
            single = f.read(channels=chosen, dtype="float32")
            assert single.waves.tobytes() == expected[:, rows].astype(np.float32).tobytes()
            psub = f.pulses(channels=chosen)
            assert set(psub.channel.tolist()) <= set(chosen)
            mask = np.isin(pulses.channel, chosen)
            assert psub.first.tolist() == pulses.first[mask].tolist()


_COLUMNS = ("event", "channel", "first", "length", "offset", "samples")


def _pulses_while_indexing(path, data):
    """pulses() as the first call of a file decodes while it indexes; its
    batch and the index it leaves equal those of indexing first."""
    with vsk.open(path, index=True) as indexed:
        n = len(indexed)
        start = data.draw(st.integers(0, n), label="start")
        stop = data.draw(st.one_of(st.none(), st.integers(start, n)), label="stop")
        channels = None
        if indexed.header.channels:
            channels = data.draw(
                st.one_of(
                    st.none(),
                    st.lists(st.sampled_from(indexed.header.channels), min_size=1, unique=True),
                ),
                label="channels",
            )
        expected = indexed.pulses(start, stop, channels=channels)
        with vsk.open(path) as f:
            got = f.pulses(start, stop, channels=channels)
            for column in _COLUMNS + ("values", "tags"):
                assert getattr(got, column).tobytes() == getattr(expected, column).tobytes(), column
            assert (got.entry_start, got.entry_stop, got.channels) == (
                expected.entry_start,
                expected.entry_stop,
                expected.channels,
            )
            assert got.to_waves().tobytes() == expected.to_waves().tobytes()
            # The index goes on from where the pass stopped.
            assert f.tags.tobytes() == indexed.tags.tobytes()
            assert f.offsets.tobytes() == indexed.offsets.tobytes()
            assert f.pulses().first.tobytes() == indexed.pulses().first.tobytes()


def _waves_while_indexing(path, data, tags, expected):
    """Dense batches to the end of a file not yet indexed are indexed as they
    are decoded: they equal the dense waves, also where the index gets ahead
    of them midway, and leave the index that indexing first builds."""
    step, threads = data.draw(
        st.one_of(st.tuples(st.integers(1, 4), st.just(1)), st.just((None, None))),
        label="waves step, threads",
    )
    start = data.draw(st.integers(0, len(tags)), label="waves start")
    ahead = data.draw(st.one_of(st.none(), st.integers(0, len(tags))), label="indexed ahead")
    with vsk.open(path, index=True) as indexed:
        offsets = indexed.offsets.tobytes()
    with vsk.open(path) as f:
        batches = []
        for batch in f.iterate(step_size=step, start=start, form="waves", threads=threads):
            if not batches and ahead is not None:
                f.read(0, ahead)
            batches.append(batch)
        step = step or f.default_step_size("waves")
        assert [b.entry_start for b in batches] == list(range(start, len(tags), step))
        if batches:
            assert (
                np.concatenate([b.waves for b in batches]).tobytes() == expected[start:].tobytes()
            )
            assert np.concatenate([b.tags for b in batches]).tolist() == tags[start:]
        assert f.tags.tolist() == tags
        assert f.offsets.tobytes() == offsets


def test_thread_count_does_not_change_results(tmp_path):
    # About 2 MB of events: each of several threads gets a share of its own.
    rng = np.random.default_rng(5)
    events = []
    for tag in range(300):
        sections = []
        for _ in range(3):
            pulses = []
            for _ in range(int(rng.integers(0, 6))):
                n = int(rng.integers(1, 1500))
                pulses.append((int(rng.integers(0, 2000 - n)), rng.integers(-999, 999, n).tolist()))
            sections.append(pulses)
        events.append((tag, sections))
    path = tmp_path / "threads.vsk"
    write_vsk(
        path,
        events,
        nsamples=2000,
        channels=[1, 4, 6],
        calibration=[{"gain": 0.3, "baseline": 7}, {"gain": -1.1}, {"baseline": -2}],
    )
    with vsk.open(path) as f:
        one = f.pulses(threads=1)
        dense = f.read(threads=1).waves.tobytes()
        for threads in (2, 3, 7, 1000, None):
            other = f.pulses(threads=threads)
            for column in ("event", "channel", "first", "length", "offset", "samples", "values"):
                assert getattr(other, column).tobytes() == getattr(one, column).tobytes(), column
            assert f.read(threads=threads).waves.tobytes() == dense
            assert (
                f.read(7, 250, channels=[6, 1], threads=threads).waves.tobytes()
                == f.read(7, 250, channels=[6, 1], threads=1).waves.tobytes()
            )


@pytest.fixture(scope="module")
def large_run(folder):
    """About 24 MB of samples in pulses of every length up to 3,000: the
    columns of a one-pass decode grow several times and are large enough
    for their pages to be made ready on a second thread."""
    rng = np.random.default_rng(11)
    nevents, channels, nsamples = 3000, [0, 2, 5], 4000
    counts = rng.integers(0, 4, size=(nevents, len(channels)))
    event = np.repeat(np.arange(nevents), counts.sum(axis=1))
    channel = np.concatenate(
        [np.repeat(channels, row) for row in counts]  # file order: event, then channel
    )
    length = rng.integers(0, 3001, size=len(event)).astype(np.int32)
    first = rng.integers(0, nsamples - length + 1).astype(np.int32)
    samples = rng.integers(-32768, 32767, size=int(length.sum()), dtype=np.int16)
    header = vsk.Header(
        nsamples,
        1e-9,
        channels,
        [
            {"gain": 0.5, "baseline": 3},
            {"gain": -2.0, "baseline": 0},
            {"gain": 1.0, "baseline": -9},
        ],
    )
    pulses = vsk.Pulses.from_arrays(
        event,
        channel,
        first,
        samples,
        length=length,
        tags=np.arange(nevents, dtype=np.int32) * 7,
        channels=channels,
        nsamples=nsamples,
        calibration={0: (0.5, 3.0), 2: (-2.0, 0.0), 5: (1.0, -9.0)},
    )
    path = folder / "large.vsk"
    vsk.write(path, pulses, header)
    return path


@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize("span", [(0, None), (1000, 2500)])
def test_large_pulses_while_indexing(large_run, threads, span):
    with vsk.open(large_run, index=True) as indexed:
        expected = indexed.pulses(*span, threads=1)
        assert expected.samples.nbytes > 4 * 2**20 * (1 if span[1] else 4)
        with vsk.open(large_run) as f:
            got = f.pulses(*span, threads=threads)
            for column in _COLUMNS + ("tags",):
                assert getattr(got, column).tobytes() == getattr(expected, column).tobytes(), column
            assert f.offsets.tobytes() == indexed.offsets.tobytes()


def test_pulse_batches_held_together_keep_their_own_columns(large_run):
    # Batches of about 1 MB of samples reuse the blocks of freed ones: a
    # batch still held must keep its own, whatever comes after it.
    with vsk.open(large_run, index=True) as f:
        held = list(f.iterate(step_size=150))
        for _ in range(2):
            for _batch in f.iterate(step_size=150):
                pass
        assert held[0].samples.nbytes > 2**18  # large enough to come from reused blocks
        for batch in held:
            expected = f.pulses(batch.entry_start, batch.entry_stop, threads=1)
            for column in _COLUMNS:
                assert getattr(batch, column).tobytes() == getattr(expected, column).tobytes()
        for a, b in zip(held, held[1:]):
            assert not np.shares_memory(a.samples, b.samples)


@pytest.mark.parametrize("span", [(100, 120), (0, 3000)])  # a 2 MB batch; 288 MB
def test_dense_batches_in_used_memory_are_zero_between_pulses(large_run, span):
    # The memory a batch gets may be that of a freed array of the same size
    # full of other values: none of them may show where no pulse lies.
    with vsk.open(large_run, index=True) as f:
        expected = f.pulses(*span).to_waves()
        for _ in range(3):
            used = np.full(expected.shape, np.nan)
            del used
            assert f.read(*span).waves.tobytes() == expected.tobytes()
            for batch in f.iterate(
                step_size=span[1] - span[0], start=span[0], stop=span[1], form="waves"
            ):
                assert batch.waves.tobytes() == expected.tobytes()
