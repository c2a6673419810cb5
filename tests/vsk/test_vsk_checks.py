"""The event index on empty, short and cut files; the strict checks and their
messages; files that are not VSK; what must still be accepted."""

import os
import struct

import numpy as np
import pytest

import korvane.vsk as vsk
from korvane.brevik import VskReader
from korvane.testing import vsk_bytes, write_vsk

SMALL = [
    (11, [[(2, [100, 102, 98])], 0]),
    (-12, [-1, [(0, [1, 2]), (1, [3])]]),
    (13, [[(4, [5], 1), (9, [], 0)], []]),
]
SMALL_HEADER = dict(nsamples=10, channels=[0, 3], calibration=[{"baseline": 100, "gain": 0.5}, {}])


def vskreader_events(path):
    """(tags, error) of VskReader on path: the events it yields before it stops."""
    tags = []
    try:
        with VskReader(str(path)) as r:
            for d in r:
                tags.append(d["tag"])
    except (OSError, ValueError) as exc:
        return tags, exc
    return tags, None


@pytest.mark.parametrize(
    "events", [[], [(42, [[(1, [7, 8, 9])], [(0, [1])]])]], ids=["0 events", "1 event"]
)
def test_zero_and_one_event(tmp_path, events):
    path = tmp_path / "few.vsk"
    write_vsk(path, events, **SMALL_HEADER)
    with vsk.open(path, index=True) as f:
        assert len(f) == len(events)
        assert f.tags.tolist() == [tag for tag, _ in events]
        assert f.read().waves.shape == (len(events), 2, 10)
        assert f.pulses().npulses == sum(len(s) for _, ss in events for s in ss)
        assert list(f.iterate()) == [] if not events else len(list(f.iterate())) == 1


def test_cut_at_every_byte(tmp_path):
    data = vsk_bytes(SMALL, **SMALL_HEADER)
    full = tmp_path / "full.vsk"
    full.write_bytes(data)
    with vsk.open(full) as f:
        offsets = f.offsets.tolist()
    begin = offsets[0]
    boundaries = set(offsets) | {len(data), begin}
    path = tmp_path / "cut.vsk"
    for cut in range(begin, len(data)):
        path.write_bytes(data[:cut])
        tags, error = vskreader_events(path)
        complete = sum(1 for o, e in zip(offsets, offsets[1:] + [len(data)]) if e <= cut)
        assert tags == [t for t, _ in SMALL[:complete]]
        if cut in boundaries:
            assert error is None
            with vsk.open(path) as f:
                assert f.tags.tolist() == tags
            continue
        assert error is not None
        start = offsets[complete]
        # Indexing alone, and decoding pulses or waves while indexing, fail alike.
        for first_call in (len, lambda f: f.pulses(), lambda f: list(f.iterate(form="waves"))):
            with pytest.raises(ValueError) as info, vsk.open(path) as f:
                first_call(f)
            message = str(info.value)
            assert message.startswith("%s: event %d at byte %d: " % (path, complete, start))
            assert message.endswith("runs past the end of the file (%d bytes)" % cut)
        with pytest.warns(vsk.VskTruncatedWarning) as caught, vsk.open(path, truncated="drop") as f:
            assert f.tags.tolist() == tags
            assert f.read().waves.shape[0] == complete
        warning = str(caught[0].message)
        assert (
            "dropped the incomplete last event (%d bytes from byte %d" % (cut - start, start)
            in warning
        )
        assert "event %d at byte %d" % (complete, start) in warning
        with pytest.warns(vsk.VskTruncatedWarning), vsk.open(path, truncated="drop") as f:
            batches = list(f.iterate(form="waves", step_size=1, threads=1))
            assert f.tags.tolist() == tags
        assert [b.tags.tolist() for b in batches] == [[t] for t in tags]
        with pytest.warns(vsk.VskTruncatedWarning), vsk.open(path, truncated="drop") as f:
            pulses = f.pulses()
            assert f.tags.tolist() == tags
        assert pulses.tags.tolist() == tags
        assert set(pulses.event.tolist()) <= set(range(complete))


def test_drop_keeps_complete_events_equal(tmp_path):
    path = tmp_path / "cut.vsk"
    data = vsk_bytes(SMALL, **SMALL_HEADER)
    path.write_bytes(data[:-3])
    with pytest.warns(vsk.VskTruncatedWarning), vsk.open(path, truncated="drop", index=True) as f:
        dense = f.read().waves
    path.write_bytes(data)
    with vsk.open(path) as f:
        assert dense.tobytes() == f.read(0, 2).waves.tobytes()


def _with_pulse(first, length, nsamples=100):
    return [(1, [[]]), (2, [[(0, [1]), (first, [0] * max(length, 0), length)]])], dict(
        nsamples=nsamples, channels=[0]
    )


@pytest.mark.parametrize(
    "first, length, message",
    [
        (98, 4, "event 1 at byte 88: pulse [98, 102) of channel 0 outside 100 samples"),
        (-1, 2, "event 1 at byte 88: pulse [-1, 1) of channel 0 outside 100 samples"),
        (0, -3, "event 1 at byte 88: pulse of channel 0 with negative length -3"),
    ],
)
def test_pulse_outside_waveform(tmp_path, first, length, message):
    events, header = _with_pulse(first, length)
    path = tmp_path / "run042.vsk"
    write_vsk(path, events, **header)
    with vsk.open(path) as f:
        with pytest.raises(ValueError) as info:
            f.tags
        assert str(info.value) == "%s: %s" % (path, message)
        # drop is for a cut file only: malformed content still raises
    with pytest.raises(ValueError, match="outside|negative"), vsk.open(path, truncated="drop") as f:
        len(f)
    # Dense batches indexed as they go come to the bad event with the same
    # error, after the batches before it; the index keeps nothing of it.
    with vsk.open(path) as f:
        batches = f.iterate(form="waves", step_size=1, threads=1)
        assert next(batches).tags.tolist() == [1]
        with pytest.raises(ValueError) as info:
            next(batches)
        assert str(info.value) == "%s: %s" % (path, message)
        with pytest.raises(ValueError) as info:
            len(f)
        assert str(info.value) == "%s: %s" % (path, message)


@pytest.mark.parametrize("step", [3, 10**9])  # one short last batch; a step beyond any file
def test_dense_batches_to_the_end_of_a_file(tmp_path, step):
    path = tmp_path / "run.vsk"
    write_vsk(path, [(t, [[(1, [t, -t])]]) for t in range(7)], nsamples=4, channels=[2])
    with vsk.open(path, index=True) as f:
        expected = f.read().waves
    with vsk.open(path) as f:
        batches = list(f.iterate(form="waves", step_size=step, threads=1))
    assert [len(b) for b in batches] == ([3, 3, 1] if step == 3 else [7])
    assert np.concatenate([b.waves for b in batches]).tobytes() == expected.tobytes()
    assert all(b.waves.flags.owndata for b in batches)


def test_dense_batches_of_a_file_closed_midway(tmp_path):
    path = tmp_path / "run.vsk"
    write_vsk(path, [(t, [[(0, [t])]]) for t in range(5)], nsamples=4, channels=[2])
    f = vsk.open(path)
    batches = f.iterate(form="waves", step_size=2, threads=1)
    assert next(batches).waves[:, 0, 0].tolist() == [0.0, 1.0]
    f.close()
    with pytest.raises(ValueError, match="closed file"):
        next(batches)


def _header_only(**kw):
    return vsk_bytes((), **kw)


@pytest.mark.parametrize(
    "data, message",
    [
        (b"", "not a VSK file: the file is empty"),
        (
            b"hello, world\n" * 3,
            "not a VSK file: 39 bytes, shorter than the 50-byte general record",
        ),
        (
            _header_only(channels=[0, 1, 2])[:100],
            "not a VSK file: its header with 3 channel records needs 122 bytes, the file has 100",
        ),
        (
            _header_only(channels=[0, 1, 2], header_length=60),
            "header size 64 (length field at byte 0) is too small for the general record and 3 "
            "channel records (122 bytes)",
        ),
        (_header_only(channels=[0], header_length=-100), "header size -96"),
        (_header_only(nsamples=-1), "negative number of samples -1 (at byte 16)"),
        (
            _header_only(channels=[], calibration=[], nsamples=2**26),
            "a waveform of 67,108,864 samples (number of samples at byte 16) takes "
            "536,870,912 bytes",
        ),
        (_header_only(sample_interval=0.0), "sample interval 0 (at byte 8) is not a positive"),
        (_header_only(sample_interval=float("nan")), "sample interval nan (at byte 8)"),
        (
            _header_only(nsamples=2**29, channels=[0]) + b"\0" * 20_000,
            "a dense event of 1 channel x 536,870,912 samples (number of samples at byte 16) takes "
            "4,294,967,296 bytes, more than max_event_bytes = 268,435,456",
        ),
        (
            b"Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor.\n"
            * 40,
            "not a VSK file",
        ),
        (
            np.random.default_rng(1).integers(0, 256, 4096, dtype=np.uint8).tobytes(),
            "not a VSK file",
        ),
    ],
    ids=[
        "empty",
        "short text",
        "short header",
        "header too small",
        "negative header",
        "negative nsamples",
        "huge waveform, no channel",
        "zero interval",
        "nan interval",
        "huge event",
        "text",
        "random bytes",
    ],
)
def test_refused_at_open(tmp_path, data, message):
    path = tmp_path / "bad.vsk"
    path.write_bytes(data)
    with pytest.raises(ValueError) as info:
        vsk.open(path)
    assert str(info.value).startswith("%s: " % path)
    assert message in str(info.value)


def test_max_event_bytes_is_settable(tmp_path):
    path = tmp_path / "wide.vsk"
    write_vsk(path, [(1, [[(0, [5])], []])], nsamples=1000, channels=[0, 1])
    with pytest.raises(ValueError, match="16,000 bytes, more than max_event_bytes = 15,999"):
        vsk.open(path, max_event_bytes=15_999)
    with vsk.open(path, max_event_bytes=16_000) as f:
        assert f[0].waves[0, 0] == 5.0
    with vsk.open(path, max_event_bytes=2**70) as f:
        assert f[0].waves[0, 0] == 5.0
    with pytest.raises(ValueError, match="max_event_bytes must not be negative"):
        vsk.open(path, max_event_bytes=-1)
    with pytest.raises(TypeError, match="max_event_bytes must be an int"):
        vsk.open(path, max_event_bytes=1.5)


def test_max_index_bytes_bounds_the_index(tmp_path):
    # Two used channels: 12 + 12 * 2 = 36 bytes of index per event.
    path = tmp_path / "many.vsk"
    write_vsk(path, [(t, [[(0, [t])], []]) for t in range(10)], nsamples=4, channels=[0, 1])
    assert vsk.DEFAULT_MAX_INDEX_BYTES == 4 << 30
    with vsk.open(path, max_index_bytes=36 * 10) as f:
        assert f.tags.tolist() == list(range(10))
    message = (
        r"many.vsk: event 9 at byte [\d,]+: the index would grow beyond max_index_bytes = 359 "
        r"bytes \(36 bytes per event; about 3\d\d bytes for the whole file\)"
    )
    with vsk.open(path, max_index_bytes=36 * 10 - 1) as f:
        for _ in range(3):  # a retry fails alike: the failed scan kept nothing
            with pytest.raises(ValueError, match=message):
                len(f)
    with vsk.open(path, max_index_bytes=0) as f:
        with pytest.raises(ValueError, match="event 0 at byte"):
            f.read()
    with pytest.raises(ValueError, match="max_index_bytes must not be negative"):
        vsk.open(path, max_index_bytes=-1)
    with pytest.raises(ValueError, match="max_index_bytes = 0 bytes"):
        next(vsk.iterate([path], max_index_bytes=0))


@pytest.mark.parametrize(
    "header",
    [
        dict(header_length=50 + 24 - 4 + 13),  # junk before the first event
        dict(header_length=5000),  # first event beyond the end: no events
        dict(nchannels=40, mask=0xFFFFFFFF, calibration=[{}] * 32),  # n above the 32 mask bits
        dict(nchannels=-3, mask=7, calibration=[]),  # no used channels
        dict(nsamples=0),  # zero samples
    ],
    ids=["gap", "beyond end", "n > 32", "negative n", "zero samples"],
)
def test_accepted_as_vskreader_accepts(tmp_path, header):
    k = len(header.get("calibration", [{}]))
    events = [
        (t, [[(0, [])] if header.get("nsamples") == 0 else [(1, [t, t + 1])]] * k) for t in (3, 4)
    ]
    header.setdefault("channels", [0])
    path = tmp_path / "odd.vsk"
    write_vsk(path, events, **header)
    tags, error = vskreader_events(path)
    assert error is None
    with vsk.open(path) as f:
        assert f.tags.tolist() == tags
        with VskReader(str(path)) as r:
            for i, d in enumerate(r):
                rows = [d[key] for key in list(d)[1:]]
                assert (
                    f[i].waves.tobytes()
                    == (np.stack(rows) if rows else np.zeros((0, f.header.nsamples))).tobytes()
                )


def test_tag_only_event_cut_in_horpos(tmp_path):
    # Without channel sections nothing after horpos is read: an event whose
    # horpos is cut by the end of the file is still its tag.
    data = vsk_bytes([(5, []), (6, [])], channels=[], calibration=[], nchannels=0)
    path = tmp_path / "k0.vsk"
    path.write_bytes(data[:-3])
    tags, error = vskreader_events(path)
    with vsk.open(path) as f:
        assert (f.tags.tolist(), error) == (tags, None) == ([5, 6], None)


def test_header_values(tmp_path):
    path = tmp_path / "h.vsk"
    write_vsk(
        path,
        [],
        nsamples=77,
        sample_interval=0.25e-9,
        channels=[0, 2, 3],
        nchannels=4,
        calibration=[{"baseline": 1, "gain": 0.5, "fullscale": 9, "offset": -2}, {}, {}],
    )
    r = VskReader(str(path))
    with vsk.open(path) as f:
        h = f.header
        assert (h.nchannels, h.nsamples, h.sample_interval, h.channels, h.channel_info) == (
            r.nchannels,
            r.nsamples,
            r.sample_interval,
            r.channels,
            r.channel_info,
        )
        assert (h.pos_begin, f.size) == (r.pos_begin, r.pos_end)
        h.channels.append(9)
        h.channel_info[0]["gain"] = 3.0
        assert h.channels == [0, 2, 3] and h.channel_info[0]["gain"] == 0.5


def test_missing_file_directory_and_fifo(tmp_path):
    with pytest.raises(FileNotFoundError) as info:
        vsk.open(tmp_path / "nope.vsk")
    assert info.value.filename == str(tmp_path / "nope.vsk")
    with pytest.raises(IsADirectoryError):
        vsk.open(tmp_path)
    if hasattr(os, "mkfifo"):
        os.mkfifo(tmp_path / "pipe.vsk")
        # Refused at once, not waiting for a writer.
        with pytest.raises(ValueError, match="not a VSK file: not a regular file"):
            vsk.open(tmp_path / "pipe.vsk")


def test_file_changed_after_indexing(tmp_path):
    path = tmp_path / "changing.vsk"
    write_vsk(path, SMALL, **SMALL_HEADER)
    with vsk.open(path, index=True) as f:
        data = bytearray(path.read_bytes())
        start = int(f.offsets[2])
        struct.pack_into("<h", data, start + 12, 0)  # first pulse count of event 2
        path.write_bytes(bytes(data))
        with pytest.raises(OSError, match="event 2 at byte %d no longer matches the index" % start):
            f.pulses()


def _resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs /proc")
@pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="the address sanitizer keeps freed memory in quarantine",
)
def test_failing_scans_do_not_grow_memory(tmp_path):
    # 20,000 events whose last has a pulse outside its waveform: each failing
    # scan reads all of them, and one that kept them would add 720 kB.
    path = tmp_path / "late-fault.vsk"
    events = [(i, [[(0, [i % 100])], []]) for i in range(20_000)]
    write_vsk(path, events, **SMALL_HEADER)
    data = bytearray(path.read_bytes())
    struct.pack_into("<i", data, len(data) - 2 - 2 - 8, 50)  # first index of its pulse
    path.write_bytes(bytes(data))
    with vsk.open(path) as f:
        for calls in (5, 100):
            if calls == 100:
                before = _resident_bytes()
            for _ in range(calls):
                with pytest.raises(ValueError, match="event 19999 at byte.*outside"):
                    len(f)
        assert _resident_bytes() - before < 8 << 20


@pytest.mark.parametrize(
    "damage",
    ["cut", "bad pulse"],
)
def test_a_failed_scan_keeps_nothing_and_a_retry_scans_the_mended_file(tmp_path, damage):
    path = tmp_path / "mended.vsk"
    events = [(100 + i, [[(i % 7, [i, i + 1])], []]) for i in range(10)]
    write_vsk(path, events, **SMALL_HEADER)
    good = path.read_bytes()
    with vsk.open(path) as f:
        if damage == "cut":
            os.truncate(path, len(good) // 2 + 3)
        else:
            # The last event's pulse moved outside the waveform.
            bad = bytearray(good)
            struct.pack_into("<i", bad, len(good) - 4 - 8, 50)
            path.write_bytes(bytes(bad))
        for _ in range(3):
            with pytest.raises((OSError, ValueError)):
                len(f)
            with pytest.raises((OSError, ValueError)):
                f.pulses()
        path.write_bytes(good)
        assert len(f) == 10
        assert f.tags.tolist() == [100 + i for i in range(10)]
        assert f[9].tag == 109
        np.testing.assert_array_equal(f.pulses().first, [i % 7 for i in range(10)])
