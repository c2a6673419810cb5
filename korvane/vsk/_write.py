"""Writing VSK files: ``write`` for a ``Pulses`` batch, and the column form
that ``korvane.testing`` also writes through. The bytes are assembled in C++."""

import os
from typing import Any, Dict, List, Optional, Sequence, Tuple, Union

import numpy as np

from korvane import _vsk
from korvane._checks import check_path
from korvane.vsk._batches import Header, Pulses

__all__ = ["write"]

PathLike = Union[str, "os.PathLike[str]"]

_LIMITS = {
    np.int16: (-(1 << 15), (1 << 15) - 1),
    np.int32: (-(1 << 31), (1 << 31) - 1),
    np.int64: (-(1 << 63), (1 << 63) - 1),
}


def int_column(values: Any, dtype: Any, name: str) -> np.ndarray:
    """``values`` as a new C-contiguous array of ``dtype``, every entry checked
    to fit (a ValueError names the first that does not)."""
    a = np.asarray(values)
    if a.size == 0:
        return np.zeros(a.shape, dtype=dtype)
    if a.dtype.kind not in "iub":
        raise TypeError("%s must hold integers, not %s" % (name, a.dtype))
    lo, hi = _LIMITS[dtype]
    if a.dtype.kind == "u":
        bad = np.flatnonzero(a > hi)
    else:
        bad = np.flatnonzero((a < lo) | (a > hi))
    if bad.size:
        i = int(bad[0])
        raise ValueError(
            "%s[%d] = %d does not fit in %s" % (name, i, int(a.reshape(-1)[i]), np.dtype(dtype))
        )
    return np.array(a, dtype=dtype, order="C")


def event_columns(
    tags: Any,
    sections: Any,
    count: Any,
    pulses: Any,
    first: Any,
    length: Any,
    sample_offset: Any,
    sample_count: Any,
    samples: Any,
    horpos: Any = None,
) -> Any:
    """The native writer's columns (see ``_vsk.EventColumns``), each checked
    and converted to its type."""
    return _vsk.EventColumns(
        int_column(tags, np.int32, "tags"),
        None if horpos is None else np.array(horpos, dtype=np.float64, order="C"),
        int_column(sections, np.int64, "sections"),
        int_column(count, np.int16, "count"),
        int_column(pulses, np.int64, "pulses"),
        int_column(first, np.int32, "first"),
        int_column(length, np.int32, "length"),
        int_column(sample_offset, np.int64, "sample_offset"),
        int_column(sample_count, np.int64, "sample_count"),
        int_column(samples, np.int16, "samples"),
    )


def write_columns(path: PathLike, header: bytes, columns: Any) -> int:
    """Writes ``header`` and the events of ``columns`` to ``path``, first as
    ``path.part``, renamed when complete; returns the file's size."""
    target = check_path(path)
    part = target + ".part"
    try:
        size = int(_vsk.write_file(part, header, columns))
        os.replace(part, target)
    except BaseException:
        try:
            os.unlink(part)
        except OSError:
            pass
        raise
    return size


def _fits(value: Any, bits: int, name: str) -> int:
    v = int(value)
    if not -(1 << (bits - 1)) <= v < (1 << (bits - 1)):
        raise ValueError("%s = %d does not fit in int%d" % (name, v, bits))
    return v


def header_bytes(
    nsamples: int,
    sample_interval: float,
    channels: Sequence[int],
    records: Sequence[Tuple[int, int, float, int]],
    *,
    nchannels: Optional[int] = None,
    mask: Optional[int] = None,
    header_length: Optional[int] = None,
    junk: Optional[Dict[str, Any]] = None,
) -> bytes:
    """The bytes of a header. ``records``: (fullscale, offset, gain, baseline)
    per channel record. ``junk`` fills the fields a reader skips (keys
    "nbytes", "f64", "i16", "u32", "i32", "gap_byte"); by default they are 0."""
    j = junk or {}
    chans = [int(c) for c in channels]
    if nchannels is None:
        nchannels = max(chans) + 1 if chans else 1
    if mask is None:
        mask = 0
        for c in chans:
            if not 0 <= c < 32:
                raise ValueError("channel %d cannot be marked used: the mask has 32 bits" % c)
            mask |= 1 << c
    size = 50 + 24 * len(records)
    if header_length is None:
        header_length = size - 4
    f64 = j.get("f64", (0.0, 0.0))
    i16 = j.get("i16", (0, 0, 0))
    i32 = j.get("i32", 0)
    general = (
        _fits(header_length, 32, "header_length"),
        _fits(nchannels, 16, "nchannels"),
        _fits(j.get("nbytes", 0), 16, "nbytes"),
        float(sample_interval),
        _fits(nsamples, 32, "nsamples"),
        float(f64[0]),
        i16[0],
        float(f64[1]),
        i16[1],
        int(mask) & 0xFFFFFFFF,
        j.get("u32", 0),
        i16[2],
    )
    recs = [
        (
            _fits(fullscale, 16, "fullscale"),
            _fits(offset, 16, "offset"),
            float(gain),
            _fits(baseline, 16, "baseline"),
            i16[0],
            i32,
            i32 ^ 0x5555 if junk else 0,
        )
        for fullscale, offset, gain, baseline in records
    ]
    gap = max(0, int(header_length) + 4 - size)
    return bytes(_vsk.encode_header(general, recs, gap, j.get("gap_byte", 0)))


def _same_number(a: float, b: float) -> bool:
    return bool(np.float64(a).tobytes() == np.float64(b).tobytes())


def write(path: PathLike, pulses: Pulses, header: Header) -> int:
    """Write the events of a ``Pulses`` batch as a new VSK file; return its size in bytes.

    The file holds ``header``'s ``nsamples`` and ``sample_interval`` and, as
    its used channels, the batch's ``channels``, each with its record
    (fullscale, offset, gain, baseline; a hand-made header may leave out
    fullscale and offset, written as 0) from ``header``. Then come the
    batch's events in order, each with its tag and, per channel, its pulses
    in row order. Read back, the file gives the batch's tags, pulses and
    dense waves bit for bit. The fields a reader skips are written as 0.

    The rows must be in file order (by event, then by channel in ascending
    order) and every pulse must lie in its waveform, as a file's are; a
    batch's calibration must agree with ``header``'s records. The file is
    written as ``path.part`` and renamed to ``path`` when complete, so
    ``path`` never holds half a file. The bytes are assembled and written
    without the interpreter lock; a large file can be stopped with Ctrl-C.

    To keep some events of a file as they are stored, ``VskFile.skim`` copies
    their bytes instead.

    Example::

        >>> with korvane.vsk.open("run042.vsk") as f:                # doctest: +SKIP
        ...     p = f.pulses(channels=[0, 2])
        ...     korvane.vsk.write("run042_ch02.vsk", p, f.header)
        1034566
    """
    if not isinstance(pulses, Pulses):
        raise TypeError("pulses must be a korvane.vsk.Pulses, not %s" % type(pulses).__name__)
    if not isinstance(header, Header):
        raise TypeError("header must be a korvane.vsk.Header, not %s" % type(header).__name__)
    chans: List[int] = [int(c) for c in pulses.channels]
    if sorted(set(chans)) != chans:
        raise ValueError("pulses: channels %s must be ascending and distinct" % chans)
    known = dict(zip(header.channels, header.channel_info))
    missing = [c for c in chans if c not in known]
    if missing:
        raise ValueError(
            "pulses: channels %s are not among the header's channels %s"
            % (missing, header.channels)
        )
    if int(pulses.nsamples) != header.nsamples:
        raise ValueError(
            "pulses: the batch's waveforms have %d samples, the header's %d"
            % (pulses.nsamples, header.nsamples)
        )
    for c in chans:
        for need in ("gain", "baseline"):
            if need not in known[c]:
                raise ValueError("header: the channel_info of channel %d has no %r" % (c, need))
    calib = pulses.calibration or {}
    for c in chans:
        if c in calib:
            gain, baseline = calib[c]
            info = known[c]
            if not (_same_number(gain, info["gain"]) and _same_number(baseline, info["baseline"])):
                raise ValueError(
                    "pulses: channel %d has gain %r and baseline %r, the header %r and %r"
                    % (c, gain, baseline, info["gain"], info["baseline"])
                )
    nevents, k = len(pulses.tags), len(chans)
    event = np.asarray(pulses.event, dtype=np.int64) - int(pulses.global_start)
    channel = np.asarray(pulses.channel, dtype=np.int64)
    first = np.asarray(pulses.first, dtype=np.int64)
    length = np.asarray(pulses.length, dtype=np.int64)
    offset = np.asarray(pulses.offset, dtype=np.int64)
    npulses = len(first)
    if not (len(event) == len(channel) == len(length) == len(offset) == npulses):
        raise ValueError(
            "pulses: the columns event, channel, first, length and offset differ in length"
        )
    bad = np.flatnonzero((event < 0) | (event >= nevents))
    if bad.size:
        i = int(bad[0])
        raise ValueError(
            "pulses: row %d has event %d, outside the batch's events [%d, %d)"
            % (i, int(pulses.event[i]), pulses.global_start, pulses.global_start + nevents)
        )
    outside = [c for c in chans if not 0 <= c < 32]
    if outside:
        raise ValueError(
            "pulses: channels %s cannot be marked used: the mask has 32 bits" % outside
        )
    row_of = np.full(33, -1, dtype=np.int64)
    row_of[chans] = np.arange(k)
    pos = row_of[np.clip(channel, -1, 32)]
    bad = np.flatnonzero(pos < 0)
    if bad.size:
        i = int(bad[0])
        raise ValueError(
            "pulses: row %d has channel %d, not one of the batch's channels %s"
            % (i, int(channel[i]), chans)
        )
    section = event * k + pos
    bad = np.flatnonzero(np.diff(section) < 0)
    if bad.size:
        i = int(bad[0]) + 1
        raise ValueError(
            "pulses: row %d (event %d, channel %d) comes after row %d (event %d, channel %d): "
            "rows must be in file order"
            % (
                i,
                int(pulses.event[i]),
                int(channel[i]),
                i - 1,
                int(pulses.event[i - 1]),
                int(channel[i - 1]),
            )
        )
    ns = header.nsamples
    bad = np.flatnonzero((length < 0) | ((length > 0) & ((first < 0) | (first + length > ns))))
    if bad.size:
        i = int(bad[0])
        raise ValueError(
            "pulses: row %d (first %d, length %d) does not lie in the %d samples of a waveform"
            % (i, int(first[i]), int(length[i]), ns)
        )
    nraw = len(pulses.samples)
    bad = np.flatnonzero((offset < 0) | (offset + length > nraw))
    if bad.size:
        i = int(bad[0])
        raise ValueError(
            "pulses: row %d (offset %d, length %d) runs outside the %d samples of the batch"
            % (i, int(offset[i]), int(length[i]), nraw)
        )
    per_section = (
        np.bincount(section, minlength=nevents * k)
        if npulses
        else np.zeros(nevents * k, dtype=np.int64)
    )
    crowded = np.flatnonzero(per_section > (1 << 15) - 1)
    if crowded.size:
        j = int(crowded[0])
        raise ValueError(
            "pulses: event %d has %d pulses in channel %d, more than a section can count (32767)"
            % (j // k + int(pulses.global_start), int(per_section[j]), chans[j % k])
        )
    records = [
        (
            known[c].get("fullscale", 0),
            known[c].get("offset", 0),
            known[c]["gain"],
            known[c]["baseline"],
        )
        for c in chans
    ]
    head = header_bytes(ns, header.sample_interval, chans, records)
    columns = event_columns(
        pulses.tags,
        np.full(nevents, k, dtype=np.int64),
        per_section,
        per_section,
        first,
        length,
        offset,
        length,
        pulses.samples,
    )
    return write_columns(path, head, columns)
