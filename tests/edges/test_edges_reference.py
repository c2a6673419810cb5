"""korvane.edges finds the edges the sample-by-sample statement in
korvane._reference finds, on any pulses and parameters; from the file as from
the pulses; for any thread count; and its tables behave as tables."""

import itertools
import math
import os
import pickle
import re
import sys

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import korvane.vsk as vsk
from korvane import _reference
from korvane.edges import METHODS, Edges, find, match
from korvane.testing import write_vsk

EXAMPLES = os.path.join(
    os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "examples"
)
sys.path.insert(0, EXAMPLES)

import breakup  # noqa: E402

_names = itertools.count()

GAINS = (0.5, 1.0, 0.25, 2.0, 1 / 3, -0.5, 7.25, -1.5e-3)
COLUMNS = ("event", "channel", "time", "amplitude", "integral", "pulse")


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    return tmp_path_factory.mktemp("edges")


def written(folder, events, **header):
    path = str(folder / ("f%d.vsk" % next(_names)))
    write_vsk(path, events, **header)
    return path


def read_pulses(folder, events, **header):
    with vsk.open(written(folder, events, **header)) as f:
        return f.pulses()


def assert_same(edges, ref, pulses=None):
    """The edges of the core against the reference's columns. A sum of n
    values in float64 may err by n eps times the sum of their magnitudes, which
    tells the integrals' absolute tolerance when the batch is given."""
    for name in ("event", "channel", "pulse"):
        np.testing.assert_array_equal(getattr(edges, name), ref[name], err_msg=name)
    np.testing.assert_allclose(edges.time, ref["time"], rtol=0, atol=1e-12, err_msg="time")
    np.testing.assert_allclose(edges.amplitude, ref["amplitude"], rtol=1e-12, err_msg="amplitude")
    atol = 1e-9
    if pulses is not None and pulses.npulses:
        atol += pulses.nsamples * 2.3e-16 * np.abs(pulses.values).sum()
    np.testing.assert_allclose(
        edges.integral, ref["integral"], rtol=1e-12, atol=atol, err_msg="integral"
    )


# ---- generated pulses ---------------------------------------------------------


@st.composite
def shapes(draw, length):
    """Counts above the baseline: noise, flat-topped steps, a smooth bump cut
    anywhere, or anything up to the int16 extremes."""
    kind = draw(st.sampled_from(("random", "steps", "bump", "full")))
    if kind in ("random", "full"):
        bound = (-40, 160) if kind == "random" else (-70000, 70000)
        return draw(st.lists(st.integers(*bound), min_size=length, max_size=length))
    if kind == "steps":
        out = []
        while len(out) < length:
            out += [draw(st.integers(-40, 160))] * draw(st.integers(1, 8))
        return out[:length]
    height = draw(st.integers(5, 160))
    center = draw(st.floats(-5.0, length + 5.0))
    width = draw(st.floats(0.5, 10.0))
    top = draw(st.integers(0, 6))  # a flat top of 2 * top + 1 samples
    return [
        round(height * math.exp(-0.5 * (max(0.0, abs(i - center) - top) / width) ** 2))
        for i in range(length)
    ]


@st.composite
def sections(draw, nsamples, baseline, sign):
    if draw(st.integers(0, 5)) == 0:
        return draw(st.integers(-3, 0))  # no pulses, as a zero or negative count
    pulses = []
    last = None  # (first, length) of the last pulse with samples
    for _ in range(draw(st.integers(0, 4))):
        length = draw(st.integers(0, min(200, nsamples)))
        if length == 0:
            pulses.append((draw(st.integers(-5, nsamples + 5)), []))
            continue
        place = "anywhere" if last is None else draw(st.sampled_from(("anywhere", "next", "over")))
        if place == "next":  # touching, or a short gap after the last pulse
            first = last[0] + last[1] + draw(st.integers(0, 7))
        elif place == "over":
            first = draw(st.integers(last[0] - length + 1, last[0] + last[1] - 1))
        else:
            first = draw(st.integers(0, nsamples - length))
        first = min(max(first, 0), nsamples - length)
        s = sign * draw(st.sampled_from((1, 1, 1, -1)))
        samples = [min(32767, max(-32768, baseline + s * x)) for x in draw(shapes(length))]
        pulses.append((first, samples))
        last = (first, length)
    return pulses


def per_channel(draw, chans, value):
    """One value for all channels, or a dict of one per channel; `value(c)` draws one."""
    if draw(st.booleans()):
        v = value(chans[0])
        return v, {c: v for c in chans}
    d = {c: value(c) for c in chans}
    return d, d


@st.composite
def cases(draw, methods):
    """(events, header, chosen channels, parameters of find)."""
    file_channels = sorted(draw(st.sets(st.integers(0, 5), min_size=1, max_size=3)))
    chosen = draw(
        st.one_of(st.none(), st.lists(st.sampled_from(file_channels), min_size=1, unique=True))
    )
    chans = file_channels if chosen is None else [c for c in file_channels if c in chosen]
    nsamples = draw(st.integers(0, 260))
    gains = {c: draw(st.sampled_from(GAINS)) for c in file_channels}
    baselines = {c: draw(st.integers(-200, 200)) for c in file_channels}

    params = {}
    method, m = per_channel(draw, chans, lambda c: draw(st.sampled_from(methods)))
    params["method"] = method
    params["fraction"], _ = per_channel(
        draw,
        chans,
        lambda c: draw(st.one_of(st.sampled_from((0.3, 0.5, 1.0)), st.floats(0.01, 1.0))),
    )
    delays = st.one_of(
        st.integers(0, 6).map(float), st.floats(0.0, 6.0), st.sampled_from((0.5, 2.5))
    )
    if any(m[c] == "cfd" for c in chans) or draw(st.booleans()):
        params["delay"], _ = per_channel(draw, chans, lambda c: draw(delays))

    def threshold(c):
        scale = abs(gains[c])
        level = draw(st.one_of(st.integers(1, 100).map(float), st.floats(0.1, 100.0)))
        if m[c] == "fraction" and draw(st.booleans()):
            level = draw(st.sampled_from((0.0, -5.0)))
        return scale * level

    if not all(m[c] == "fraction" for c in chans) or draw(st.booleans()):
        if len({m[c] for c in chans}) == 1:
            params["threshold"], _ = per_channel(draw, chans, threshold)
        else:  # one number would not suit both kinds of channel
            params["threshold"] = {c: threshold(c) for c in chans}
    if draw(st.booleans()):
        params["walk"], _ = per_channel(
            draw,
            chans,
            lambda c: (
                abs(gains[c])
                * draw(
                    st.one_of(st.just(0.0), st.integers(-10, 10).map(float), st.floats(-30, 120))
                )
            ),
        )
    params["dead_time"], _ = per_channel(
        draw,
        chans,
        lambda c: draw(
            st.one_of(st.just(0.0), st.integers(0, 40).map(float), st.floats(0.0, 40.0))
        ),
    )
    params["polarity"], polarity = per_channel(
        draw, chans, lambda c: draw(st.sampled_from((1, -1)))
    )
    # Pulses go mostly the way the polarity and the sign of the gain turn upwards.
    sign = {c: (polarity.get(c, 1) * (1 if gains[c] > 0 else -1)) for c in file_channels}
    events = [
        (
            draw(st.integers(-(2**31), 2**31 - 1)),
            [draw(sections(nsamples, baselines[c], sign[c])) for c in file_channels],
        )
        for _ in range(draw(st.integers(1, 4)))
    ]
    header = dict(
        nsamples=nsamples,
        channels=file_channels,
        calibration=[{"gain": gains[c], "baseline": baselines[c]} for c in file_channels],
    )
    return events, header, chosen, params


@pytest.mark.parametrize(
    "methods",
    [("fraction",), ("cfd",), ("threshold",), METHODS],
    ids=["fraction", "cfd", "threshold", "mixed"],
)
@settings(max_examples=200, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(data=st.data())
def test_find_equals_the_reference(folder, methods, data):
    events, header, chosen, params = data.draw(cases(methods))
    with vsk.open(written(folder, events, **header)) as f:
        pulses = f.pulses()
        expected = _reference.find_edges(pulses, channels=chosen, **params)
        assert_same(find(pulses, channels=chosen, **params), expected, pulses)
        # The file road, whose pulse rows count among the chosen channels only.
        assert f.edges(channels=chosen, **params) == find(f.pulses(channels=chosen), **params)


# A cfd that finds no crossing on the small pulse at 10 (s stays below walk
# there and in its tail of one sample), but one on the tall pulse behind it.
REACH = dict(method="cfd", fraction=0.5, delay=1, threshold=10.0, walk=30.0)


@pytest.mark.parametrize(
    "pulses, params, times, rows",
    [
        # A flat top at exactly the threshold arms; the crossing lands on a sample.
        ([(7, [0, 4, 4, 4, 0])], dict(method="threshold", threshold=4.0), [8.0], [0]),
        # s is 0 on the flat top (fraction 1, whole delay): reaching walk is crossing it.
        ([(7, [0, 5, 5, 5, 5, 0])], dict(method="cfd", fraction=1.0, delay=1, threshold=1.0),
         [9.0], [0]),
        # The rise to the level is interpolated; a pulse starting at its level is at first.
        ([(7, [0, 2, 6, 10, 4])], dict(method="fraction", fraction=0.5), [8.75], [0]),
        ([(7, [10, 3, 1])], dict(method="fraction", fraction=0.5), [7.0], [0]),
        # The search for the crossing ends with the small pulse's tail, [10, 13)...
        ([(10, [20, 20]), (20, [100, 100])], REACH, [20.8], [1]),
        ([(10, [20, 20]), (14, [100, 100])], REACH, [14.8], [1]),
        # ... unless the next pulse starts where the tail ends: the small one then
        # takes the crossing on the tall one.
        ([(10, [20, 20]), (13, [100, 100])], REACH, [13.8], [0]),
    ],
)  # fmt: skip
def test_hand_worked_cases(folder, pulses, params, times, rows):
    # Gain 1 and baseline 0: the samples are the signal, the crossings exact.
    batch = read_pulses(folder, [(0, [pulses])], nsamples=30)
    e = find(batch, **params)
    np.testing.assert_allclose(e.time, times, rtol=0, atol=1e-12)
    np.testing.assert_array_equal(e.pulse, rows)
    assert_same(e, _reference.find_edges(batch, **params))


# ---- the file road, threads and the example's step ----------------------------


def random_file(path, nevents, seed):
    """Bumps of random height, width and place on channels 0, 2 and 5, some
    overlapping or touching, with noise; channel 2 negative-going."""
    rng = np.random.default_rng(seed)
    baselines = {0: 100, 2: -50, 5: 0}
    events = []
    for i in range(nevents):
        sections = []
        for c in (0, 2, 5):
            pulses = []
            for _ in range(rng.integers(0, 4)):
                n = int(rng.integers(3, 40))
                first = int(rng.integers(0, 300 - n))
                t = np.arange(n)
                x = rng.uniform(10, 500) * np.exp(-0.5 * ((t - rng.uniform(0, n)) / 2.5) ** 2)
                x += rng.normal(0, 2.0, n)
                sign = -1 if c == 2 else 1
                pulses.append((first, (baselines[c] + sign * np.rint(x)).astype(int).tolist()))
            sections.append(pulses)
        events.append((i, sections))
    write_vsk(
        path,
        events,
        nsamples=300,
        sample_interval=2.5e-10,
        channels=[0, 2, 5],
        calibration=[
            {"gain": 0.5, "baseline": 100},
            {"gain": 1.0, "baseline": -50},
            {"gain": 0.25},
        ],
    )


@pytest.fixture(scope="module")
def random_path(folder):
    path = str(folder / "random.vsk")
    random_file(path, 60, seed=5)
    return path


def road_params(chans):
    """Parameter sets for the given chosen channels."""
    return [
        dict(method="fraction", fraction=0.4, dead_time=5.0),
        dict(
            method="cfd",
            delay=2.5,
            threshold=10.0,
            dead_time=15,
            polarity={c: (-1 if c == 2 else 1) for c in chans},
        ),
        dict(
            method={c: METHODS[i % 3] for i, c in enumerate(chans)},
            delay=2,
            threshold={c: 8.0 + c for c in chans},
            walk=-1.0,
            polarity={c: (-1 if c == 2 else 1) for c in chans},
        ),
    ]


@pytest.mark.parametrize(
    "start, stop, channels",
    [(0, None, None), (0, 1, None), (7, 31, None), (59, 60, None), (30, 30, None),
     (-10, None, None), (3, 50, [5, 0]), (0, None, 2)],
)  # fmt: skip
def test_file_edges_equal_edges_of_the_file_pulses(random_path, start, stop, channels):
    with vsk.open(random_path) as f:
        pulses = f.pulses(start, stop, channels=channels)
        for params in road_params(pulses.channels):
            e = f.edges(start, stop, channels=channels, **params)
            expected = find(pulses, **params)
            assert_same(e, {name: getattr(expected, name) for name in COLUMNS})
            assert e == expected
            if stop is None:
                assert len(e) > 0


@pytest.fixture(scope="module")
def breakup_pulses(folder):
    path = str(folder / "breakup.vsk")
    breakup.write_run(path, 20000, seed=8)
    with vsk.open(path) as f:
        yield f, f.pulses()


def test_fraction_equals_the_numpy_step_of_the_example(breakup_pulses):
    _, p = breakup_pulses
    assert np.all(p.length > 0)
    crossing, charge = _reference.edges_fraction_numpy(
        p.values, p.offset, p.length, p.first, breakup.FRACTION
    )
    e = find(p, method="fraction", fraction=breakup.FRACTION)
    # Every stored pulse peaks above 0, so every one gives its edge.
    np.testing.assert_array_equal(np.sort(e.pulse), np.arange(p.npulses))
    np.testing.assert_array_equal(e.event, p.event[e.pulse])
    np.testing.assert_array_equal(e.channel, p.channel[e.pulse])
    np.testing.assert_allclose(e.time, crossing[e.pulse], rtol=0, atol=1e-12)
    np.testing.assert_allclose(e.integral, charge[e.pulse], rtol=1e-12)


@pytest.mark.parametrize(
    "params",
    [
        dict(method="fraction", dead_time=breakup.DEAD_TIME),
        dict(method="cfd", delay=2.5, threshold=15.0, dead_time=breakup.DEAD_TIME),
        dict(method={0: "threshold", 1: "cfd", 2: "fraction"}, delay=3, threshold=10.0),
    ],
)
def test_results_do_not_depend_on_the_thread_count(breakup_pulses, params):
    f, p = breakup_pulses
    one = find(p, threads=1, **params)
    assert len(one) > 10000
    for threads in (2, 7):
        assert find(p, threads=threads, **params) == one
        assert f.edges(threads=threads, **params) == one
    assert find(p, **params) == one


# ---- bad parameters -------------------------------------------------------------

GOOD = dict(method="cfd", delay=2, threshold=5.0)
ALL3 = {0: 5.0, 1: 5.0, 2: 5.0}


def three(bad, good=5.0, at=2):
    return {c: (bad if c == at else good) for c in (0, 1, 2)}


@pytest.mark.parametrize("road", ["find", "file"])
@pytest.mark.parametrize(
    "params, name, channel",
    [
        (dict(fraction=0.0), "fraction", 0),
        (dict(fraction=three(1.5, 0.3)), "fraction", 2),
        (dict(fraction=three(-0.2, 0.3, at=1)), "fraction", 1),
        (dict(fraction=three(math.nan, 0.3)), "fraction", 2),
        (dict(delay=three(-1.0, 2.0)), "delay", 2),
        (dict(delay=math.inf), "delay", 0),
        (dict(dead_time=three(-0.5, 0.0, at=1)), "dead_time", 1),
        (dict(polarity=three(0, 1)), "polarity", 2),
        (dict(polarity=three(2, 1)), "polarity", 2),
        (dict(polarity=three(0.5, 1, at=1)), "polarity", 1),
        (dict(polarity=True), "polarity", 0),
        (dict(walk=three(math.nan, 0.0)), "walk", 2),
        (dict(method=three("cfdx", "cfd", at=1)), "method", 1),
        (dict(method={0: "cfd", 1: "cfd"}), "method", 2),
        (dict(walk={1: 0.0, 2: 0.0}), "walk", 0),
        (dict(threshold={0: 5.0, 2: 5.0}, channels=[0, 1]), "threshold", 1),
        (dict(threshold={**ALL3, 7: 5.0}, channels=[0, 2]), "threshold", 7),
        (dict(delay=None), "delay", 0),
        (dict(method={0: "fraction", 1: "threshold", 2: "cfd"}, delay=None), "delay", 2),
        (dict(threshold=None), "threshold", 0),
        (dict(method={0: "fraction", 1: "threshold", 2: "fraction"}, threshold=None),
         "threshold", 1),
        (dict(threshold=three(0.0)), "threshold", 2),
        (dict(method="threshold", threshold=three(-1.0, at=0)), "threshold", 0),
        (dict(threshold=three(math.nan, at=1)), "threshold", 1),
    ],
)  # fmt: skip
def test_bad_parameters_name_the_parameter_and_the_channel(folder, road, params, name, channel):
    path = str(folder / "three.vsk")
    write_vsk(path, [(0, [[(0, [1, 2, 3])], [], []])], nsamples=10, channels=[0, 1, 2])
    kwargs = dict(GOOD, **params)
    with vsk.open(path) as f:
        with pytest.raises(ValueError) as raised:
            if road == "find":
                find(f.pulses(), **kwargs)
            else:
                f.edges(**kwargs)
    message = str(raised.value)
    assert name in message
    assert re.search(r"\bchannel %d\b" % channel, message), message


# ---- the table of edges ---------------------------------------------------------


@pytest.fixture(scope="module")
def table(random_path):
    with vsk.open(random_path) as f:
        return f.edges(7, 31, method="fraction", fraction=0.4)


BATCH = ("tags", "channels", "entry_start", "entry_stop", "global_start", "file", "nsamples")


def same_batch(a, b):
    for name in BATCH:
        assert np.array_equal(getattr(a, name), getattr(b, name)), name
    assert a.sample_interval == b.sample_interval


def test_table_columns_and_counts(table, random_path):
    e = table
    assert len(e) == len(e.time) > 20
    for name, dtype in zip(
        COLUMNS, (np.int64, np.int32, np.float64, np.float64, np.float64, np.int64)
    ):
        assert getattr(e, name).dtype == dtype, name
    assert (e.entry_start, e.entry_stop, e.nevents, e.channels) == (7, 31, 24, [0, 2, 5])
    assert np.all((e.event >= 7) & (e.event < 31))
    with vsk.open(random_path) as f:
        np.testing.assert_array_equal(e.tags, f.tags[7:31])
    np.testing.assert_array_equal(e.seconds, e.time * 2.5e-10)
    counts = e.counts()
    assert counts.shape == (24, 3)
    for k, c in enumerate(e.channels):
        np.testing.assert_array_equal(
            counts[:, k], np.bincount(e.event[e.channel == c] - 7, minlength=24)
        )
    arr = e.to_awkward()
    assert len(arr) == 24
    np.testing.assert_array_equal([len(x) for x in arr], counts.sum(axis=1))
    np.testing.assert_array_equal(np.concatenate([np.asarray(x.time) for x in arr]), e.time)


@pytest.mark.parametrize(
    "key",
    [slice(3, 11), slice(None, None, 2), slice(5, 5), "mask", [0, 4, 5, -1], np.array([], int)],
)
def test_selections_keep_the_batch(table, key):
    e = table
    if isinstance(key, str):
        key = e.amplitude > np.median(e.amplitude)
    rows = np.arange(len(e))[key]
    sub = e[key]
    same_batch(sub, e)
    assert len(sub) == len(rows)
    for name in COLUMNS:
        np.testing.assert_array_equal(getattr(sub, name), getattr(e, name)[rows])
        assert not getattr(sub, name).flags.writeable
    assert sub.counts().shape == (24, 3)


@pytest.mark.parametrize(
    "key, error",
    [([3, 1], ValueError), ([0, 10**6], IndexError), (np.ones(3, bool), IndexError),
     (1.5, TypeError)],
)  # fmt: skip
def test_bad_selections(table, key, error):
    with pytest.raises(error):
        table[key]


def test_pickle_round_trip_and_read_only_columns(table):
    e = pickle.loads(pickle.dumps(table))
    assert e == table and e is not table
    same_batch(e, table)
    assert e != table[1:]
    for t in (table, e):
        for name in COLUMNS:
            with pytest.raises(ValueError):
                getattr(t, name)[0] = 1


# ---- matching -------------------------------------------------------------------


def edges_of(rows, channels=(0, 1, 2), nevents=3):
    """Edges from (event, channel, time) rows, given in table order."""
    event, channel, time = zip(*rows) if rows else ((), (), ())
    n = len(rows)
    columns = dict(
        event=event,
        channel=channel,
        time=time,
        amplitude=np.arange(n, dtype=float),
        integral=np.arange(n, dtype=float) * 10.0,
        pulse=np.arange(n),
    )
    return Edges(columns, np.zeros(nevents), channels, nsamples=100, sample_interval=1e-9)


MATCH_ROWS = [
    (0, 0, 10.0),  # 0
    (0, 0, 30.0),  # 1
    (0, 1, 9.0),  # 2   at -1 from 10: ties with 11, the earlier wins
    (0, 1, 11.0),  # 3
    (0, 1, 29.5),  # 4
    (0, 2, 40.0),  # 5   10 after 30
    (1, 0, 5.0),  # 6
    (1, 2, 5.0),  # 7
    (2, 1, 5.5),  # 8   another event than 6's
]


@pytest.mark.parametrize(
    "others, window, rows",
    [
        ([1, 2], (-3.0, 3.0), [[2, -1], [4, -1], [-1, 7]]),
        ([2, 1], {1: (-3.0, 3.0), 2: (5.0, 10.0)}, [[-1, 2], [5, 4], [-1, -1]]),
        (1, (0.0, 3.0), [[3], [-1], [-1]]),  # one-sided: only later edges
        (1, (-0.5, -0.5), [[-1], [4], [-1]]),  # a window of one point, both ends held
        ([], (-1.0, 1.0), np.zeros((3, 0), int)),
    ],
)
def test_match_takes_the_nearest_in_the_window(others, window, rows):
    e = edges_of(MATCH_ROWS)
    m = match(e, 0, others, window)
    np.testing.assert_array_equal(m.reference, [0, 1, 6])
    np.testing.assert_array_equal(m.event, [0, 0, 1])
    np.testing.assert_array_equal(m.rows, rows)
    assert m.channels == ([others] if isinstance(others, int) else list(others))
    assert m.reference_channel == 0
    rows = np.asarray(rows)
    np.testing.assert_array_equal(m.complete, np.all(rows >= 0, axis=1))
    taken = m.take(e.integral)
    np.testing.assert_array_equal(taken, np.where(rows >= 0, 10.0 * rows, np.nan))
    np.testing.assert_array_equal(
        m.take(e.integral, fill=-7.0), np.where(rows >= 0, 10.0 * rows, -7.0)
    )


@st.composite
def match_cases(draw):
    rows = []
    for ev in range(draw(st.integers(0, 3))):
        for c in range(3):
            # Quarter samples: every sum and difference is exact.
            times = sorted(draw(st.lists(st.integers(0, 80), max_size=5)))
            rows += [(ev, c, t / 4.0) for t in times]
    windows = {}
    for c in (1, 2):
        lo = draw(st.integers(-12, 12))
        windows[c] = (lo / 4.0, (lo + draw(st.integers(0, 16))) / 4.0)
    return rows, windows


@settings(max_examples=200, deadline=None)
@given(match_cases(), st.sampled_from([None, 1, 3]))
def test_match_equals_the_reference(case, threads):
    rows, windows = case
    e = edges_of(rows)
    m = match(e, 0, [1, 2], windows, threads=threads)
    ref, event, expected = _reference.match_edges(
        e.event, e.channel, e.time, 0, [1, 2], [windows[1], windows[2]]
    )
    np.testing.assert_array_equal(m.reference, ref)
    np.testing.assert_array_equal(m.event, event)
    np.testing.assert_array_equal(m.rows, expected)


@pytest.mark.parametrize(
    "args, error, words",
    [
        ((0, [1], (1.0, -1.0)), ValueError, "window"),
        ((0, [1], (math.nan, 1.0)), ValueError, "window"),
        ((0, [1], 3.0), ValueError, "window"),
        ((0, [1, 2], {1: (0.0, 1.0)}), ValueError, "window"),
        ((0, [1], {1: (0.0, 1.0), 9: (0.0, 1.0)}), ValueError, "window: channel 9"),
        ((7, [1], (0.0, 1.0)), ValueError, "reference"),
        ((0, [1, 7], (0.0, 1.0)), ValueError, "others"),
        (("0", [1], (0.0, 1.0)), TypeError, "reference"),
        ((0, ["1"], (0.0, 1.0)), TypeError, "channel"),
    ],
)
def test_match_errors(args, error, words):
    with pytest.raises(error, match=words):
        match(edges_of(MATCH_ROWS), *args)


def test_take_errors():
    e = edges_of(MATCH_ROWS)
    m = match(e, 0, [1, 2], (-3.0, 3.0))
    with pytest.raises(ValueError, match="row 7"):
        m.take(e.integral[:5])
    with pytest.raises(ValueError, match="one-dimensional"):
        m.take(np.zeros((9, 2)))
    with pytest.raises(TypeError, match="Edges"):
        match({"time": e.time}, 0, [1], (0.0, 1.0))
