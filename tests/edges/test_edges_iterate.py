"""Edges in batches: form="edges" of VskFile.iterate and korvane.vsk.iterate, and its errors."""

import numpy as np
import pytest

import korvane.vsk as vsk
from korvane.edges import Edges
from korvane.testing import write_vsk

OPTIONS = {"method": "threshold", "threshold": 2.0, "polarity": {1: 1, 3: -1}}


def _events(n, seed):
    """Two channels; channel 3 has negative-going pulses, some events none."""
    rng = np.random.default_rng(seed)
    out = []
    for e in range(n):
        up = [(int(a), [0, 5, 9, 4, 0]) for a in sorted(rng.choice(30, rng.integers(0, 3), False))]
        down = [(int(rng.integers(0, 30)), [0, -6, -8, -1])] if e % 3 else 0
        out.append((100 * seed + e, [up, down]))
    return out


@pytest.fixture
def run(tmp_path):
    """Three files of 7, 0 and 5 events."""
    paths = []
    for i, n in enumerate((7, 0, 5)):
        p = tmp_path / ("run%d.vsk" % i)
        write_vsk(
            p,
            _events(n, i + 1),
            nsamples=40,
            channels=[1, 3],
            calibration=[{"gain": 0.5, "baseline": 0}, {"gain": 2.0, "baseline": 1}],
            sample_interval=0.5e-9,
        )
        paths.append(p)
    return paths


@pytest.mark.parametrize("step", [1, 3, None])
def test_file_batches_are_the_edges_of_their_ranges(run, step):
    with vsk.open(run[0]) as f:
        whole = f.edges(**OPTIONS)
        batches = list(f.iterate(step_size=step, form="edges", edges=OPTIONS))
        assert all(isinstance(b, Edges) for b in batches)
        assert batches == [f.edges(b.entry_start, b.entry_stop, **OPTIONS) for b in batches]
        assert sum(b.nevents for b in batches) == len(f)
    for name in ("event", "channel", "time", "amplitude", "integral"):
        joined = np.concatenate([getattr(b, name) for b in batches])
        np.testing.assert_array_equal(joined, getattr(whole, name))
    np.testing.assert_allclose(whole.seconds, whole.time * 0.5e-9)


def test_run_batches_count_events_over_the_files(run):
    batches = list(vsk.iterate(run, step_size=2, form="edges", edges=OPTIONS, channels=[3]))
    lengths = [7, 0, 5]
    starts = np.concatenate([[0], np.cumsum(lengths)])
    assert [(b.file, b.entry_start) for b in batches] == [
        (str(run[i]), a) for i, n in enumerate(lengths) for a in range(0, n, 2)
    ]
    for b in batches:
        i = [str(p) for p in run].index(b.file)
        assert b.global_start == starts[i] + b.entry_start
        assert b.channels == [3]
        want = vsk.open(b.file).edges(b.entry_start, b.entry_stop, channels=[3], **OPTIONS)
        np.testing.assert_array_equal(b.event - b.global_start, want.event - want.entry_start)
        np.testing.assert_array_equal(b.time, want.time)
    # The negative pulses, turned by their polarity, make the channel's edges.
    assert sum(len(b) for b in batches) > 0
    assert all((b.amplitude > 0).all() for b in batches)


@pytest.mark.parametrize(
    "call, error, message",
    [
        (
            lambda f, run: f.iterate(form="pulses", edges={"method": "fraction"}),
            ValueError,
            "edges: options of the edges are for form='edges' only",
        ),
        (
            lambda f, run: f.iterate(form="edges", edges={"treshold": 1.0}),
            TypeError,
            "edges: unknown option 'treshold'",
        ),
        (
            lambda f, run: f.iterate(form="edges"),
            ValueError,
            r"delay: method 'cfd' needs a delay in samples \(channel 1\)",
        ),
        (
            lambda f, run: vsk.iterate(run, form="waves", edges=OPTIONS),
            ValueError,
            "edges: options of the edges are for form='edges' only",
        ),
    ],
)
def test_bad_edge_options_are_refused_before_reading(run, call, error, message):
    with vsk.open(run[0]) as f:
        with pytest.raises(error, match=message):
            next(iter(call(f, run)))
