"""VskReader: module, construction, header decoding and properties."""

import pathlib
import struct

import numpy as np
import pytest

from builders import CALIB3, StrSub
from korvane import brevik
from korvane.brevik import VskReader
from korvane.testing import vsk_bytes


def test_module_binds_numpy_and_exports_only_the_reader():
    assert brevik.__all__ == ["VskReader"]
    assert brevik.zeros is np.zeros
    assert brevik.empty is np.empty


def test_docstring():
    doc = VskReader.__doc__
    lines = [line.strip() for line in doc.splitlines()]
    assert lines[0] == "Deserializer of VSK format"
    for heading in ("Data format:", "1. Header part", "2. Event part", "Example:"):
        assert heading in lines
    assert lines[-4:] == ["with VskReader(filename) as r:", "for d in r:", "print(d)", "break"]


@pytest.mark.parametrize(
    "header, channels, calibration",
    [
        # n = 4, mask 13: channels 0, 2, 3 take the three records in order
        (dict(nchannels=4, mask=13, calibration=CALIB3), [0, 2, 3], CALIB3),
        # bits at or above n are ignored
        (dict(nchannels=2, mask=13, calibration=CALIB3[:1]), [0], CALIB3[:1]),
        # bits 32 and up do not exist, whatever n says
        (
            dict(
                nchannels=40, mask=0xFFFFFFFF, calibration=[{"gain": float(c)} for c in range(32)]
            ),
            list(range(32)),
            [{"gain": float(c)} for c in range(32)],
        ),
        (dict(nchannels=0, mask=13, calibration=[]), [], []),
        (dict(nchannels=-3, mask=13, calibration=[]), [], []),
        (dict(channels=[], calibration=[]), [], []),
    ],
    ids=["n4-mask13", "bits-above-n", "n40", "n0", "n-negative", "k0"],
)
def test_used_channels_and_calibration(vsk, header, channels, calibration):
    r = VskReader(vsk(**header))
    assert r.channels == channels
    assert r.nchannels == len(channels)
    assert r.pos_begin == 50 + 24 * len(channels)
    info = r.channel_info
    assert len(info) == len(calibration)
    for got, want in zip(info, calibration):
        assert list(got) == ["fullscale", "offset", "baseline", "gain"]
        want = dict({"fullscale": 2000, "offset": 0, "gain": 1.0, "baseline": 0}, **want)
        assert got == want
        assert [type(v) for v in got.values()] == [int, int, int, float]


@pytest.mark.parametrize("header_length, pos_begin", [(118, 122), (130, 134)])
def test_first_event_follows_the_header_length_field(vsk, header_length, pos_begin):
    name = vsk(
        [(7, [[(1, [5])], [], []])],
        nchannels=4,
        mask=13,
        calibration=CALIB3,
        header_length=header_length,
        nsamples=4,
    )
    r = VskReader(name)
    assert r.pos_begin == pos_begin
    with r:
        events = list(r)
    assert [e["tag"] for e in events] == [7]
    assert list(events[0]["channel0"]) == [0.0, 0.5 * (5 - 100), 0.0, 0.0]  # CALIB3[0]


def test_header_values(vsk):
    name = vsk([(1, [[]])], nsamples=1234, sample_interval=0.1 + 0.2, channels=[5])
    r = VskReader(name)
    assert r.filename == name
    assert r.nsamples == 1234
    assert r.sample_interval == 0.1 + 0.2
    assert r.pos_end == pathlib.Path(name).stat().st_size == 74 + 14
    assert r.channels == [5]


def test_properties_are_read_only_and_lists_are_fresh(vsk):
    r = VskReader(vsk(nchannels=4, mask=13, calibration=CALIB3))
    names = [
        "filename",
        "pos_begin",
        "pos_end",
        "pos_cur",
        "nchannels",
        "nsamples",
        "sample_interval",
        "channels",
        "channel_info",
    ]
    assert [n for n in vars(VskReader) if n in names] == names
    for n in names:
        with pytest.raises(AttributeError):
            setattr(r, n, 1)
    r.channels.append(9)
    r.channel_info[0]["gain"] = 99.0
    assert r.channels == [0, 2, 3]
    assert r.channel_info[0]["gain"] == CALIB3[0]["gain"]
    assert r.channels is not r.channels


def test_header_length_beyond_the_end_gives_no_events(tmp_path):
    path = tmp_path / "short.vsk"
    path.write_bytes(vsk_bytes(header_length=10_000)[:74])
    r = VskReader(str(path))
    assert r.pos_begin == 10_004 > r.pos_end
    with r:
        assert list(r) == []


def test_negative_header_length_fails_at_the_first_seek(vsk):
    r = VskReader(vsk([(1, [[]])], header_length=-10))
    assert r.pos_begin == -6
    with r, pytest.raises(OSError, match=r"^Fail to seek a position: -1!$"):
        next(iter(r))


def test_header_length_field_sum_is_64_bit(tmp_path):
    path = tmp_path / "huge.vsk"
    data = bytearray(vsk_bytes())
    data[0:4] = struct.pack("<i", 2**31 - 1)
    path.write_bytes(bytes(data))
    r = VskReader(str(path))
    assert r.pos_begin == 2**31 + 3


def test_repr(vsk, monkeypatch, tmp_path):
    vsk()
    monkeypatch.chdir(tmp_path)
    assert repr(VskReader("data.vsk")) == "VskReader(data.vsk)"


# ---- construction errors ---------------------------------------------------------


@pytest.mark.parametrize(
    "value, type_name",
    [
        (b"data.vsk", "bytes"),
        (pathlib.Path("data.vsk"), "PosixPath"),
        (None, "NoneType"),
        (3, "int"),
        (StrSub("data.vsk"), "StrSub"),
    ],
)
def test_filename_must_be_exactly_str(vsk, value, type_name):
    vsk()
    with pytest.raises(TypeError) as err:
        VskReader(value)
    assert str(err.value) == (
        f"Argument 'filename' has incorrect type (expected str, got {type_name})"
    )


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "takes exactly one argument (0 given)"),
        (("a", "b"), {}, "takes exactly one argument (2 given)"),
        (("a",), {"filename": "a"}, "takes exactly one argument (2 given)"),
        (("a",), {"mode": "r"}, "got an unexpected keyword argument 'mode'"),
        ((), {"name": "a"}, "got an unexpected keyword argument 'name'"),
    ],
)
def test_wrong_arguments(args, kwargs, message):
    with pytest.raises(TypeError) as err:
        VskReader(*args, **kwargs)
    assert str(err.value) == "VskReader() " + message


def test_filename_by_keyword(vsk):
    assert VskReader(filename=vsk()).nchannels == 1


@pytest.mark.parametrize("name", ["missing.vsk", "no such dir/ä.vsk", "bad\0name.vsk"])
def test_missing_file(tmp_path, monkeypatch, name):
    monkeypatch.chdir(tmp_path)
    if "\0" in name:
        (tmp_path / "bad").write_bytes(vsk_bytes())  # what a truncated C string would open
    with pytest.raises(FileNotFoundError) as err:
        VskReader(name)
    assert str(err.value) == f"No such a file: {name}!"


def test_unencodable_name():
    with pytest.raises(UnicodeEncodeError):
        VskReader("bad\udcff.vsk")


def test_name_round_trips_through_utf8(vsk):
    name = vsk(name="ßpektrum €.vsk")
    assert VskReader(name).filename == name


# A header with one used channel, cut after a given number of bytes: every
# single-field read that comes back short fails; cuts in skipped trailing
# fields only move a seek beyond the end, which succeeds.
@pytest.mark.parametrize(
    "size, fails",
    [
        (0, True),
        (3, True),
        (4, True),
        (5, True),
        (6, True),
        (8, True),
        (15, True),
        (16, True),
        (19, True),
        (20, True),
        (40, True),
        (43, True),
        (44, True),
        (49, True),
        (50, True),
        (51, True),
        (52, True),
        (53, True),
        (54, True),
        (61, True),
        (62, True),
        (63, True),
        (64, False),
        (70, False),
    ],
)
def test_truncated_header(tmp_path, size, fails):
    path = tmp_path / "cut.vsk"
    path.write_bytes(vsk_bytes(channels=[1])[:size])
    if fails:
        with pytest.raises(OSError, match=r"^Fail to read a block: 0!$"):
            VskReader(str(path))
    else:
        r = VskReader(str(path))
        assert r.channels == [1] and r.pos_end == size


def test_skipped_fields_are_not_read(tmp_path):
    # Every byte the reader skips set to 0xFF: the kept values must not change.
    data = bytearray(
        vsk_bytes(channels=[0, 1], calibration=CALIB3[:2], nsamples=77, sample_interval=2.5)
    )
    for lo, hi in [(6, 8), (20, 40), (44, 50), (50 + 14, 50 + 24), (74 + 14, 74 + 24)]:
        data[lo:hi] = b"\xff" * (hi - lo)
    path = tmp_path / "ff.vsk"
    path.write_bytes(bytes(data))
    r = VskReader(str(path))
    assert (r.nsamples, r.sample_interval, r.channels) == (77, 2.5, [0, 1])
    assert [c["baseline"] for c in r.channel_info] == [c["baseline"] for c in CALIB3[:2]]


def test_fields_are_little_endian(tmp_path):
    data = bytearray(vsk_bytes(channels=[0]))
    data[16:20] = struct.pack("<i", 0x01020304)
    path = tmp_path / "le.vsk"
    path.write_bytes(bytes(data))
    assert VskReader(str(path)).nsamples == 0x01020304
