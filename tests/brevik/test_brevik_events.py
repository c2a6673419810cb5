"""VskReader: event decoding, waveform rebuilding and the errors of bad events."""

import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from builders import CALIB3
from korvane import brevik
from korvane.brevik import VskReader
from korvane.testing import vsk_bytes, write_vsk


def expected_waves(events, nsamples, calibration):
    """The final waves by plain array arithmetic: one (k, nsamples) array per event."""
    out = []
    for tag, sections in events:
        w = np.zeros((len(calibration), nsamples), "float64")
        for i, section in enumerate(sections):
            if isinstance(section, int):
                continue
            c = calibration[i]
            for first, samples in section:
                buf = np.array(samples, dtype="int16")
                # A large gain overflows to inf, and an infinite gain times a zero
                # difference is NaN, as in the decoder's arithmetic.
                with np.errstate(over="ignore", invalid="ignore"):
                    w[i, first : first + len(samples)] = c.get("gain", 1.0) * (
                        buf.astype("float64") - c.get("baseline", 0)
                    )
        out.append((tag, w))
    return out


def read_all(path):
    with VskReader(str(path)) as r:
        return list(r)


def assert_events(got, want, keys):
    assert len(got) == len(want)
    for event, (tag, waves) in zip(got, want):
        assert list(event) == ["tag"] + keys
        assert event["tag"] == tag
        for i, key in enumerate(keys):
            # bit for bit, including signed zeros
            assert event[key].tobytes() == waves[i].tobytes()


def test_partial_pulse_example(vsk):
    path = vsk(
        [(1, [[(10, [100, 102, 98])]])],
        nsamples=16,
        channels=[2],
        calibration=[{"baseline": 100, "gain": 0.5}],
    )
    (event,) = read_all(path)
    assert list(event) == ["tag", "channel2"]
    want = np.zeros(16)
    want[10:13] = [0.0, 1.0, -1.0]
    assert np.array_equal(event["channel2"], want)


def test_events_read_back(vsk):
    events = [
        (0, [[(0, [1, 2, 3])], [], [(17, [-32768, 32767, 0])]]),
        # overlapping pulses: the later one wins; a zero or negative count gives zeros
        (-5, [[(2, [10] * 6), (4, [20, 21]), (0, [30])], 0, -4]),
        (2**31 - 1, [[], [(0, list(range(20)))], [(19, [5]), (5, [])]]),
        (-(2**31), [[], [], []]),
    ]
    path = vsk(events, nsamples=20, nchannels=4, mask=13, calibration=CALIB3)
    got = read_all(path)
    assert_events(got, expected_waves(events, 20, CALIB3), ["channel0", "channel2", "channel3"])
    assert got[1]["channel0"][:9].tolist() == [
        -35.0,
        0.0,
        -45.0,
        -45.0,
        -40.0,
        -39.5,
        -45.0,
        -45.0,
        0.0,
    ]


@settings(max_examples=40, deadline=None)
@given(data=st.data())
def test_random_events_match_array_arithmetic(tmp_path_factory, data):
    nsamples = data.draw(st.integers(0, 40))
    k = data.draw(st.integers(0, 3))
    channels = sorted(data.draw(st.sets(st.integers(0, 31), min_size=k, max_size=k)))
    calibration = [
        {
            "gain": data.draw(st.floats(allow_nan=False, width=64)),
            "baseline": data.draw(st.integers(-32768, 32767)),
        }
        for _ in channels
    ]

    def pulse():
        return st.integers(0, nsamples).flatmap(
            lambda first: st.tuples(
                st.just(first), st.lists(st.integers(-32768, 32767), max_size=nsamples - first)
            )
        )

    section = st.lists(pulse(), max_size=4)
    events = data.draw(
        st.lists(
            st.tuples(st.integers(-(2**31), 2**31 - 1), st.lists(section, min_size=k, max_size=k)),
            max_size=4,
        )
    )
    path = tmp_path_factory.mktemp("h") / "data.vsk"
    write_vsk(path, events, nsamples=nsamples, channels=channels, calibration=calibration)
    assert_events(
        read_all(path),
        expected_waves(events, nsamples, calibration),
        [f"channel{c}" for c in channels],
    )


def test_event_arrays(vsk):
    events = [(i, [[(0, [i + 1])], [(1, [i + 2])], []]) for i in range(3)]
    path = vsk(events, nsamples=5, nchannels=4, mask=13, calibration=CALIB3)
    with VskReader(str(path)) as r:
        it = iter(r)
        first = next(it)
        kept = [first[k].copy() for k in ("channel0", "channel2", "channel3")]
        rest = list(it)
    base = first["channel0"].base
    assert isinstance(base, np.ndarray)
    assert base.shape == (3, 5) and base.dtype == np.float64 and base.flags.c_contiguous
    for i, key in enumerate(("channel0", "channel2", "channel3")):
        row = first[key]
        assert row.base is base and row.shape == (5,) and np.shares_memory(row, base[i])
        assert np.array_equal(row, kept[i])  # later events did not touch it
    assert all(e["channel0"].base is not base for e in rest)


def test_no_channels_gives_tags_only(vsk):
    path = vsk([(t, []) for t in (3, 1, 4)], channels=[])
    assert read_all(path) == [{"tag": 3}, {"tag": 1}, {"tag": 4}]
    assert os.path.getsize(path) == 50 + 3 * 12


def test_file_ending_at_the_first_event_has_no_events(vsk):
    path = vsk([], channels=[0, 1])
    assert os.path.getsize(path) == VskReader(str(path)).pos_begin
    assert read_all(path) == []


def test_decoder_uses_the_module_global_zeros(vsk, monkeypatch):
    calls = []

    def zeros(shape, dtype):
        calls.append((shape, dtype))
        return np.zeros(shape, dtype)

    monkeypatch.setattr(brevik, "zeros", zeros)
    path = vsk([(1, [[]]), (2, [[]])], nsamples=7, channels=[3])
    assert [e["tag"] for e in read_all(path)] == [1, 2]
    assert calls == [((1, 7), "float64")] * 2


@pytest.mark.parametrize(
    "bad",
    [
        lambda s, d: np.zeros(s, "float32"),
        lambda s, d: np.zeros(s[::-1], d),
        lambda s, d: np.zeros(s, d, order="F"),
        lambda s, d: np.zeros(s, d)[:, ::2],
        lambda s, d: b"\0" * 8 * s[0] * s[1],
        lambda s, d: None,
    ],
    ids=["float32", "shape", "fortran", "strided", "bytes", "none"],
)
def test_unusable_zeros_result_is_refused(vsk, monkeypatch, bad):
    monkeypatch.setattr(brevik, "zeros", bad)
    path = vsk([(1, [[(0, [1])], []])], nsamples=4, channels=[0, 1])
    with pytest.raises(TypeError):
        read_all(path)


# ---- bad pulses -------------------------------------------------------------------


@pytest.mark.parametrize(
    "first, length",
    [
        (0, -1),
        (5, -3),
        (-1, 3),
        (-(2**31), 1),
        (8, 3),
        (0, 11),
        (10, 1),
        (2**31 - 1, 2**31 - 1),
        (2**31 - 1, 1),
    ],
)
def test_pulse_outside_the_waveform(vsk, first, length):
    events = [(1, [[(2, [7])]]), (2, [[(first, [1] * max(0, min(length, 4)), length)]]), (3, [[]])]
    path = vsk(events, nsamples=10)
    with VskReader(str(path)) as r:
        it = iter(r)
        good = next(it)
        with pytest.raises(ValueError) as err:
            next(it)
        assert str(err.value) == (
            f"Partial pulse does not fit in the waveform: first index {first}, "
            f"length {length}, number of samples 10!"
        )
        with pytest.raises(StopIteration):
            next(it)
    assert good["channel0"][2] == 7.0


@pytest.mark.parametrize("first", [-5, 0, 10, 2**31 - 1])
def test_pulse_of_length_zero_changes_nothing(vsk, first):
    path = vsk([(1, [[(1, [9]), (first, [])]]), (2, [[]])], nsamples=10)
    events = read_all(path)
    assert [e["tag"] for e in events] == [1, 2]
    assert events[0]["channel0"].tolist() == [0.0, 9.0] + [0.0] * 8


def test_negative_number_of_samples(vsk):
    path = vsk([(1, [[]])], nsamples=-5)
    r = VskReader(str(path))
    assert r.nsamples == -5
    with r:
        it = iter(r)
        with pytest.raises(ValueError, match=r"^Negative number of samples: -5!$"):
            next(it)
        with pytest.raises(StopIteration):
            next(it)


# ---- truncated events -----------------------------------------------------------


def cut_file(tmp_path, data, size):
    path = tmp_path / "cut.vsk"
    path.write_bytes(data[:size])
    return path


# Two channels; the second event is cut at the given offset within it.
#   0..3 tag, 4..11 horpos, 12..13 count, 14..21 first/length, 22.. samples (5 of them),
#   32..33 count of the second channel.
@pytest.mark.parametrize(
    "cut, items",
    [
        (1, 0),
        (4, 0),
        (7, 0),
        (12, 0),
        (13, 0),
        (14, 0),
        (17, 0),
        (18, 1),
        (21, 1),
        (22, 0),
        (23, 0),
        (27, 2),
        (31, 4),
        (32, 0),
        (33, 0),
    ],
)
def test_truncated_event(tmp_path, cut, items):
    events = [(1, [[(0, [1, 2])], [(3, [4])]]), (2, [[(1, [10, 11, 12, 13, 14])], []])]
    data = vsk_bytes(events, nsamples=8, channels=[0, 1])
    second = len(vsk_bytes(events[:1], nsamples=8, channels=[0, 1]))
    with VskReader(str(cut_file(tmp_path, data, second + cut))) as r:
        it = iter(r)
        good = next(it)
        with pytest.raises(OSError) as err:
            next(it)
        assert str(err.value) == f"Fail to read a block: {items}!"
        with pytest.raises(StopIteration):
            next(it)
    assert good["tag"] == 1 and good["channel1"].tolist() == [0, 0, 0, 4, 0, 0, 0, 0]


def test_cut_inside_horpos_without_channels_still_yields_the_tag(tmp_path):
    data = vsk_bytes([(1, []), (2, [])], channels=[])
    path = cut_file(tmp_path, data, len(data) - 5)
    assert read_all(path) == [{"tag": 1}, {"tag": 2}]


def test_long_pulse_cut_reports_the_samples_read(tmp_path):
    n = 20_000
    data = vsk_bytes([(1, [[(0, list(range(-10_000, 10_000)))]])], nsamples=n)
    path = cut_file(tmp_path, data, len(data) - 2 * (n - 12_345) + 1)
    with VskReader(str(path)) as r, pytest.raises(OSError, match=r"^Fail to read a block: 12345!$"):
        next(iter(r))


def test_bogus_counts_and_lengths_fail_fast_with_small_memory(tmp_path):
    # A huge waveform length and a pulse that claims all of it, with only a few
    # samples present; then a pulse count far beyond what the file holds.
    a = tmp_path / "a.vsk"
    a.write_bytes(vsk_bytes([(1, [[(0, [1] * 1000, 2**28)]])], nsamples=2**28))
    b = tmp_path / "b.vsk"
    b.write_bytes(vsk_bytes([(1, [32767])], nsamples=10))
    script = textwrap.dedent(f"""
        import resource
        from korvane.brevik import VskReader
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        for name, items in [({str(a)!r}, 1000), ({str(b)!r}, 0)]:
            with VskReader(name) as r:
                try:
                    next(iter(r))
                except OSError as e:
                    assert str(e) == "Fail to read a block: %d!" % items, e
                else:
                    raise AssertionError("no error")
        grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
        assert grown < 64 * 1024, grown  # kB
    """)
    proc = subprocess.run(
        [sys.executable, "-c", script], cwd=tmp_path, capture_output=True, text=True, timeout=120
    )
    assert proc.returncode == 0, proc.stderr
