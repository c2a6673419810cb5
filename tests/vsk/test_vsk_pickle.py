"""Pickling: a VskFile as its path and options, reopened on loading; a Pulses
batch as its columns and calibration, whose values the core computes from
them to the decoder's bits once the file is gone."""

import copy
import pickle
import warnings

import numpy as np
import pytest

import korvane.vsk as vsk
from builders import CALIB3, random_pulse_events
from korvane.testing import vsk_bytes, write_vsk
from korvane.vsk._calibrate import pulse_values

CHANNELS = [0, 5, 31]


def _events(n, nsamples, seed=5):
    return random_pulse_events(n, len(CHANNELS), nsamples, seed)


@pytest.fixture
def run(tmp_path):
    """40 events over three channels of int16-extreme calibrations and samples."""
    path = tmp_path / "run.vsk"
    write_vsk(path, _events(40, 60), nsamples=60, channels=CHANNELS, calibration=CALIB3)
    return path


def _loads(obj):
    return pickle.loads(pickle.dumps(obj))


def test_a_file_round_trip_reads_the_same(run):
    with vsk.open(run, index=True) as f:
        g = _loads(f)
        try:
            assert g.path == f.path and not g.closed
            assert "not indexed" in repr(g)  # the index was not carried
            assert g.tags.tolist() == f.tags.tolist()
            assert g.read().waves.tobytes() == f.read().waves.tobytes()
            assert g[-1].waves.tobytes() == f[-1].waves.tobytes()
            p, q = f.pulses(3, 30, channels=[5, 31]), g.pulses(3, 30, channels=[5, 31])
            assert q.samples.tobytes() == p.samples.tobytes()
            assert q.values.tobytes() == p.values.tobytes()
            h = copy.deepcopy(g)
            assert h is not g and len(h) == len(f)
            h.close()
            assert not g.closed
        finally:
            g.close()


def _cut(path):
    data = path.read_bytes()
    path.write_bytes(data[:-3])


def _grow(path):
    path.write_bytes(vsk_bytes(_events(2, 600), nsamples=600, channels=CHANNELS))


@pytest.mark.parametrize(
    "options, change, loaded",
    [
        # Each option is observed in the reopened file: a cut last event is
        # dropped with a warning, not refused...
        (dict(truncated="drop"), _cut, lambda g: len(g) == 39),
        # ... the index limit still holds...
        (dict(max_index_bytes=100), None, "grow beyond max_index_bytes = 100 bytes"),
        # ... and so does the limit on a dense event, checked at the reopening.
        (dict(max_event_bytes=3 * 60 * 8), _grow, "max_event_bytes"),
    ],
    ids=["truncated", "max_index_bytes", "max_event_bytes"],
)
def test_the_options_travel_with_the_file(run, options, change, loaded):
    with vsk.open(run, **options) as f:
        data = pickle.dumps(f)
    # Opened while the pickle was made, on the file as it is when loaded.
    if change is not None:
        change(run)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", vsk.VskTruncatedWarning)
        if callable(loaded):
            with pickle.loads(data) as g:
                assert loaded(g)
        else:
            with pytest.raises(ValueError, match=loaded):
                with pickle.loads(data) as g:
                    len(g)


@pytest.mark.parametrize("how", [pickle.dumps, copy.copy], ids=["pickle", "copy"])
def test_a_closed_file_is_not_pickled(run, how):
    f = vsk.open(run)
    f.close()
    with pytest.raises(ValueError, match="run.vsk: a closed VskFile cannot be pickled"):
        how(f)


def test_a_pulses_batch_pickles_without_the_file(run):
    with vsk.open(run) as f:
        p = f.pulses(5, 35, channels=[0, 31])
        dense = f.read(5, 35, channels=[0, 31]).waves
        data = pickle.dumps(p)
        values = p.values
        assert pickle.dumps(p) == data  # the values stay behind
    run.unlink()
    q = pickle.loads(data)
    for name in ("event", "channel", "first", "length", "offset", "samples", "tags"):
        assert getattr(q, name).tobytes() == getattr(p, name).tobytes(), name
    for name in ("channels", "nsamples", "entry_start", "entry_stop", "global_start", "file"):
        assert getattr(q, name) == getattr(p, name), name
    assert q.calibration == p.calibration and q.sample_interval == p.sample_interval
    assert q.values.tobytes() == values.tobytes()
    assert q.to_waves().tobytes() == dense.tobytes()
    assert _loads(q).values.tobytes() == values.tobytes()


def _decoded(channel, offset, length, samples, calibration):
    """The decoder's values written out pulse by pulse in file order: zeros,
    then gain * (float64(sample) - baseline) over each pulse's samples."""
    out = np.zeros(len(samples), dtype=np.float64)
    for c, at, n in zip(channel.tolist(), offset.tolist(), length.tolist()):
        gain, baseline = calibration[c]
        out[at : at + n] = np.float64(gain) * (
            samples[at : at + n].astype(np.float64) - np.float64(baseline)
        )
    return out


def _columns(npulses, seed=11):
    """Pulse columns over CHANNELS tiling their samples in order, as read,
    long enough for several thousand pulses of every channel."""
    rng = np.random.default_rng(seed)
    channel = rng.choice(CHANNELS, npulses).astype(np.int32)
    length = rng.integers(0, 40, npulses).astype(np.int32)
    offset = np.concatenate([[0], np.cumsum(length)[:-1]]).astype(np.int64)
    samples = rng.integers(-32768, 32768, int(length.sum())).astype(np.int16)
    return channel, offset, length, samples


def _reversed(c):
    channel, offset, length, samples = c
    return channel[::-1].copy(), offset[::-1].copy(), length[::-1].copy(), samples


def _overlapping(c):
    channel, offset, length, samples = c
    # Every pulse starts 5 samples early (later pulses win) and the first
    # 30 samples are left to nobody.
    return channel, np.maximum(offset - 5, 30), length, samples


def _holes(c):
    channel, offset, length, samples = c
    return channel[::3].copy(), offset[::3].copy(), length[::3].copy(), samples


@pytest.mark.parametrize(
    "layout",
    [lambda c: c, _reversed, _overlapping, _holes, lambda c: tuple(a[:0] for a in c)],
    ids=["as read", "reversed", "overlapping", "holes", "none"],
)
def test_column_values_equal_the_decoders_bit_for_bit(run, layout):
    channel, offset, length, samples = layout(_columns(12_000))
    with vsk.open(run) as f:
        calibration = f.pulses(0, 1).calibration
    expected = _decoded(channel, offset, length, samples, calibration)
    assert sorted(calibration) == CHANNELS
    got = pulse_values(channel, offset, length, samples, calibration)
    assert got.dtype == np.float64
    assert got.tobytes() == expected.tobytes()


@pytest.mark.parametrize(
    "change, message",
    [
        (lambda c, o, n: (np.where(np.arange(len(c)) == 7, 2, c), o, n), "pulse 7: channel 2"),
        (lambda c, o, n: (c, np.where(np.arange(len(c)) == 4, -1, o), n), "pulse 4: samples"),
        (lambda c, o, n: (c, o, np.where(np.arange(len(c)) == 9, 10**6, n)), "pulse 9: samples"),
        (lambda c, o, n: (c, o, np.where(np.arange(len(c)) == 3, -2, n)), "pulse 3: samples"),
    ],
    ids=["channel without calibration", "negative offset", "past the end", "negative length"],
)
def test_column_values_name_the_first_bad_pulse(change, message):
    channel, offset, length, samples = _columns(20)
    channel, offset, length = change(channel, offset, length)
    calibration = {c: (0.5, 1) for c in CHANNELS}
    with pytest.raises(ValueError, match="values: " + message):
        pulse_values(channel, offset, length, samples, calibration)
