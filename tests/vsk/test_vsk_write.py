"""korvane.vsk.write: a Pulses batch written as a new file reads back as the batch."""

import os

import numpy as np
import pytest

import korvane.vsk as vsk
from korvane.testing import write_vsk
from korvane.vsk import Pulses

CHANNELS = [0, 2, 5]
CALIBRATION = [
    {"gain": 0.5, "baseline": 3, "fullscale": 500, "offset": -4},
    {"gain": -2.0, "baseline": -7},
    {"gain": 1.0, "baseline": 0},
]


@pytest.fixture
def run(tmp_path):
    """Overlapping pulses, empty and negative counts, pulses of length 0 (one
    with its first index far outside), extreme samples and events without a
    pulse; junk in every skipped field."""
    events = []
    for i in range(30):
        a = [(i % 7, [100 + i, -32768, 32767][: i % 4]), (i % 7 + 1, [5, 6])] if i % 3 else 0
        b = [(1000, [], 0)] if i % 5 == 0 else -2
        c = [(10 - i % 3, [i] * (i % 3))] * (i % 3)
        events.append((1000 - 3 * i, [a, b, c]))
    path = tmp_path / "run.vsk"
    write_vsk(
        path,
        events,
        nsamples=12,
        channels=CHANNELS,
        calibration=CALIBRATION,
        header_length=50 + 72 - 4 + 9,
    )
    return path


def columns(p):
    return [
        np.asarray(getattr(p, c)).tolist()
        for c in ("event", "channel", "first", "length", "samples", "tags")
    ]


@pytest.mark.parametrize(
    "start, stop, channels",
    [(None, None, None), (4, 17, None), (0, 30, [2]), (29, 30, [0, 5]), (5, 5, None)],
)
def test_a_written_batch_reads_back_bit_for_bit(tmp_path, run, start, stop, channels):
    out = tmp_path / "out.vsk"
    with vsk.open(run) as f:
        p = f.pulses(start, stop, channels=channels)
        size = vsk.write(out, p, f.header)
        waves = f.read(start, stop, channels=channels).waves
        info = [f.header.channel_info[f.header.channels.index(c)] for c in p.channels]
        interval = f.header.sample_interval
    assert size == os.path.getsize(out)
    assert not os.path.exists(str(out) + ".part")
    with vsk.open(out) as g:
        assert g.header.channels == p.channels
        assert g.header.channel_info == info
        assert g.header.nsamples == 12 and g.header.sample_interval == interval
        q = g.pulses()
        assert (np.asarray(q.event) + p.global_start).tolist() == np.asarray(p.event).tolist()
        assert columns(q)[1:] == columns(p)[1:]
        assert q.values.tobytes() == p.values.tobytes()
        assert g.read().waves.tobytes() == waves.tobytes()
        # What korvane writes it reads back to the same bytes.
        again = tmp_path / "again.vsk"
        vsk.write(again, q, g.header)
    assert again.read_bytes() == out.read_bytes()


def test_batches_of_several_files_each_write_their_events(tmp_path, run):
    second = tmp_path / "second.vsk"
    with vsk.open(run) as f:
        f.skim(second, np.arange(30)[::-1])
    written = []
    for i, p in enumerate(vsk.iterate([run, second], step_size=25, form="pulses")):
        with vsk.open(p.file) as f:
            out = tmp_path / ("part%d.vsk" % i)
            vsk.write(out, p, f.header)
            with vsk.open(out) as g:
                assert g.tags.tolist() == f.tags[p.entry_start : p.entry_stop].tolist()
                assert (
                    g.read().waves.tobytes() == f.read(p.entry_start, p.entry_stop).waves.tobytes()
                )
        written.append(len(p))
    assert written == [25, 5, 25, 5]


def changed(p, **columns):
    """A copy of the batch with some columns replaced."""
    cols = {
        c: np.array(getattr(p, c))
        for c in ("event", "channel", "first", "length", "offset", "samples")
    }
    cols.update(columns)
    return Pulses(
        tuple(cols[c] for c in ("event", "channel", "first", "length", "offset", "samples")),
        np.array(p.tags),
        list(p.channels),
        p.nsamples,
        p.entry_start,
        p.file,
        p.global_start,
        calibration=p.calibration,
        sample_interval=p.sample_interval,
    )


@pytest.mark.parametrize(
    "edit, error, message",
    [
        (lambda p, h: ("not pulses", h), TypeError, "pulses must be a korvane.vsk.Pulses"),
        (lambda p, h: (p, None), TypeError, "header must be a korvane.vsk.Header"),
        (
            lambda p, h: (changed(p, event=p.event[::-1].copy()), h),
            ValueError,
            "rows must be in file order",
        ),
        (
            lambda p, h: (
                changed(p, channel=np.where(p.channel == 2, 3, p.channel).astype(np.int32)),
                h,
            ),
            ValueError,
            "has channel 3, not one of the batch's channels [0, 2, 5]",
        ),
        (
            lambda p, h: (changed(p, event=p.event + 100), h),
            ValueError,
            "outside the batch's events [0, 30)",
        ),
        (
            lambda p, h: (changed(p, first=p.first + 11), h),
            ValueError,
            "does not lie in the 12 samples of a waveform",
        ),
        (
            lambda p, h: (
                changed(p, length=np.where(p.length == 0, -1, p.length).astype(np.int32)),
                h,
            ),
            ValueError,
            "does not lie in the 12 samples",
        ),
        (lambda p, h: (changed(p, offset=p.offset + 1), h), ValueError, "runs outside the"),
        (
            lambda p, h: (p, vsk.Header(13, 1e-9, h.channels, h.channel_info, 0)),
            ValueError,
            "the batch's waveforms have 12 samples, the header's 13",
        ),
        (
            lambda p, h: (p, vsk.Header(12, 1e-9, [0, 5], h.channel_info[::2], 0)),
            ValueError,
            "channels [2] are not among the header's channels [0, 5]",
        ),
        (
            lambda p, h: (
                p,
                vsk.Header(12, 1e-9, h.channels, [dict(c, gain=0.25) for c in h.channel_info], 0),
            ),
            ValueError,
            "channel 0 has gain 0.5 and baseline 3.0, the header 0.25 and 3",
        ),
        (
            lambda p, h: (p, vsk.Header(12, 1e-9, h.channels, [{"gain": 0.5}] * 3)),
            ValueError,
            "the channel_info of channel 0 has no 'baseline'",
        ),
    ],
)
def test_a_batch_that_no_file_holds_is_refused(tmp_path, run, edit, error, message):
    out = tmp_path / "out.vsk"
    with vsk.open(run) as f:
        pulses, header = edit(f.pulses(), f.header)
    with pytest.raises(error) as info:
        vsk.write(out, pulses, header)
    assert message in str(info.value)
    assert sorted(os.listdir(tmp_path)) == ["run.vsk"]


def test_a_section_of_more_pulses_than_its_count_can_say_is_refused(tmp_path):
    def empty_pulses(n):
        """One event of n pulses of length 0 in channel 0."""
        z64, z32 = np.zeros(n, np.int64), np.zeros(n, np.int32)
        columns = (z64, z32, z32, z32, z64, np.zeros(0, np.int16))
        return Pulses(columns, np.zeros(1, np.int32), [0], 4, 0, "made")

    header = vsk.Header(
        4, 1e-9, [0], [{"fullscale": 0, "offset": 0, "baseline": 0, "gain": 1.0}], 0
    )
    with pytest.raises(
        ValueError, match="event 0 has 32768 pulses in channel 0, more than a section"
    ):
        vsk.write(tmp_path / "x.vsk", empty_pulses(1 << 15), header)
    vsk.write(tmp_path / "x.vsk", empty_pulses((1 << 15) - 1), header)
    with vsk.open(tmp_path / "x.vsk") as f:
        assert f.pulses().npulses == (1 << 15) - 1


def test_a_file_that_cannot_be_written_names_its_path_and_leaves_nothing(tmp_path, run):
    with vsk.open(run) as f:
        p, h = f.pulses(), f.header
    target = tmp_path / "missing" / "out.vsk"
    with pytest.raises(FileNotFoundError) as info:
        vsk.write(target, p, h)
    assert str(target) in str(info.value)
    existing = tmp_path / "keep.vsk"
    existing.write_bytes(b"old")
    (tmp_path / "keep.vsk.part").mkdir()  # the temporary file cannot be made
    with pytest.raises(OSError):
        vsk.write(existing, p, h)
    assert existing.read_bytes() == b"old"


@pytest.mark.parametrize("flat", [False, True])
def test_simulated_pulses_from_arrays_read_back(tmp_path, flat):
    raw = np.array([[5, 9], [7, -7], [1, 2]])
    shape = {"length": [2, 2, 2]} if flat else {}
    p = Pulses.from_arrays(
        [0, 0, 2],
        [0, 1, 0],
        [10, 12, 4],
        raw.reshape(-1) if flat else raw,
        tags=[41, 42, 43],
        channels=[0, 1],
        nsamples=16,
        **shape,
    )
    info = {"fullscale": 0, "offset": 0, "baseline": 1, "gain": 0.5}
    vsk.write(tmp_path / "sim.vsk", p, vsk.Header(16, 1e-9, [0, 1], [info, info]))
    with vsk.open(tmp_path / "sim.vsk") as f:
        assert f.tags.tolist() == [41, 42, 43]
        waves = f.read().waves
    assert waves[0, 0, 10:12].tolist() == [2.0, 4.0]
    assert waves[0, 1, 12:14].tolist() == [3.0, -4.0]
    assert waves[2, 0, 4:6].tolist() == [0.0, 0.5]
    assert not waves[1].any()


@pytest.mark.parametrize(
    "samples, length, message",
    [
        (np.zeros(6), None, "must be two-dimensional"),
        (np.zeros((3, 2)), [2, 2, 2], "must be one-dimensional with length"),
        (np.zeros(6, np.int16), [2, 2, 3], "add up to 7, but there are 6 samples"),
        (np.zeros((2, 2), np.int16), None, "samples hold 2 pulses, event has 3"),
        (np.full((3, 2), 40000), None, "samples[0] = 40000 does not fit in int16"),
    ],
)
def test_from_arrays_refuses_arrays_that_do_not_agree(samples, length, message):
    with pytest.raises(
        (ValueError, TypeError), match=message.replace("[", r"\[").replace("]", r"\]")
    ):
        Pulses.from_arrays(
            [0, 0, 1],
            [0, 1, 0],
            [1, 2, 3],
            samples,
            length=length,
            tags=[1, 2],
            channels=[0, 1],
            nsamples=8,
        )
