"""A Pulses batch on its own: it pickles as its raw columns and calibration,
and its dense form comes from its columns as the file's dense decoder gives it."""

import pickle
import re

import numpy as np
import pytest

import korvane.vsk as vsk
from builders import CALIB3, random_pulse_events
from korvane.testing import write_vsk

CHANNELS = [1, 6, 30]
NSAMPLES = 40


def _events(n, seed):
    """Events whose pulses overlap within a section: a later pulse's samples
    land on an earlier one's, so the order of the writes shows."""
    return random_pulse_events(n, len(CHANNELS), NSAMPLES, seed, pulses=5, length=15, first_tag=100)


@pytest.fixture
def run(tmp_path):
    path = tmp_path / "run.vsk"
    write_vsk(path, _events(30, 3), nsamples=NSAMPLES, channels=CHANNELS, calibration=CALIB3)
    return path


@pytest.mark.parametrize("computed", [False, True], ids=["fresh", "values computed"])
def test_a_batch_pickles_as_raw_samples_and_loads_without_its_file(run, computed):
    with vsk.open(run) as f:
        expected = f.pulses(2, 28, channels=[1, 30]).values
        p = f.pulses(2, 28, channels=[1, 30])
        if computed:
            assert p.values.tobytes() == expected.tobytes()
        data = pickle.dumps(p)
    run.unlink()
    # The int16 samples and the columns, not the float64 values.
    assert len(data) < expected.nbytes
    q = pickle.loads(data)
    for name in ("event", "channel", "first", "length", "offset", "samples", "tags"):
        assert getattr(q, name).tobytes() == getattr(p, name).tobytes(), name
    assert q.calibration == p.calibration
    assert q.values.tobytes() == expected.tobytes()


def test_overlapping_pulses_in_the_dense_form_the_later_wins(tmp_path):
    path = tmp_path / "overlap.vsk"
    # Channel 6: [2, 8) then [5, 9) over it; channel 30 a pulse of no samples
    # whose first lies past the waveform, as a file may hold.
    sections = [[], [(2, [10, 11, 12, 13, 14, 15]), (5, [50, 51, 52, 53])], [(99, [])]]
    write_vsk(path, [(7, sections)], nsamples=10, channels=CHANNELS, calibration=CALIB3)
    with vsk.open(path) as f:
        waves = f.pulses().to_waves()
        assert waves.tobytes() == f.read().waves.tobytes()
    gain, baseline = CALIB3[1]["gain"], CALIB3[1]["baseline"]
    assert waves[0, 1, 2:9].tolist() == [
        gain * (v - baseline) for v in [10, 11, 12, 50, 51, 52, 53]
    ]


def test_the_dense_form_of_batches_counted_over_several_files(tmp_path):
    paths = []
    for i in range(2):
        paths.append(tmp_path / ("r%d.vsk" % i))
        write_vsk(
            paths[-1], _events(9, i), nsamples=NSAMPLES, channels=CHANNELS, calibration=CALIB3
        )
    batches = list(vsk.iterate(paths, step_size=4, channels=[30, 6]))
    assert [b.global_start for b in batches] == [0, 4, 8, 9, 13, 17]
    for b in batches:
        with vsk.open(b.file) as f:
            dense = f.read(b.entry_start, b.entry_stop, channels=b.channels).waves
        assert b.to_waves().tobytes() == dense.tobytes()


_CALIBRATION = {0: (0.5, 1.0), 3: (2.0, -1.0)}


def _made(calibration=_CALIBRATION, **change):
    """Two events of channels 0 and 3, with some columns changed."""
    columns = dict(event=[0, 0, 1], channel=[0, 3, 3], first=[1, 0, 4], samples=[5, 6, 7, 8, 9, 1])
    columns["length"] = [2, 2, 2]
    columns.update(change)
    return vsk.Pulses.from_arrays(
        columns["event"],
        columns["channel"],
        columns["first"],
        np.array(columns["samples"], dtype=np.int16),
        length=columns["length"],
        tags=[1, 2],
        channels=[0, 3],
        nsamples=6,
        calibration=calibration,
    )


def test_the_dense_form_of_a_made_batch():
    waves = _made().to_waves()
    expected = np.zeros((2, 2, 6))
    expected[0, 0, 1:3] = [0.5 * 4, 0.5 * 5]
    expected[0, 1, 0:2] = [2.0 * 8, 2.0 * 9]
    expected[1, 1, 4:6] = [2.0 * 10, 2.0 * 2]
    assert waves.tobytes() == expected.tobytes()


@pytest.mark.parametrize(
    "change, message",
    [
        (dict(first=[1, 0, 5]), "pulse 2: samples [5, 7) of the waveform outside its 6 samples"),
        (dict(first=[-1, 0, 4]), "pulse 0: samples [-1, 1) of the waveform"),
        (dict(event=[0, 0, 2]), "pulse 2: event 2 outside the batch's events [0, 2)"),
        (dict(channel=[0, 2, 3]), "pulse 1: channel 2 is not a channel of the batch"),
        (
            dict(calibration={3: (2.0, -1.0)}),
            "pulse 0: channel 0 has no calibration (calibrated: [3])",
        ),
    ],
    ids=["past the waveform", "before the waveform", "event", "channel", "calibration"],
)
def test_a_dense_form_outside_the_batch_names_the_first_bad_pulse(change, message):
    p = _made(**change)
    with pytest.raises(ValueError, match=re.escape("to_waves: " + message)):
        p.to_waves()


def test_a_batch_without_calibration_has_a_dense_form_only_without_samples():
    empty = _made(length=[0, 0, 0], samples=[], calibration=None)
    assert empty.to_waves().tobytes() == np.zeros((2, 2, 6)).tobytes()
    with pytest.raises(ValueError, match="has no calibration to compute them from"):
        _made(calibration=None).to_waves()
