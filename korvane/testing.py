"""Helpers for tests and examples: a writer of VSK files.

The writer fills every field the reader skips (number of bytes, the unnamed
fields, horpos, the gap before the first event) with distinctive junk, so that
a reader that takes a wrong field gets a visibly wrong value.

An event is a pair ``(tag, sections)`` with one section per channel record.
A section is a list of partial pulses ``(first, samples)``, where ``samples``
is a sequence of int16 values; ``(first, samples, length)`` writes ``length``
into the length field instead of ``len(samples)``. A section given as an int
writes that pulse count and no pulses (for counts of zero or below).

Example::

    from korvane.testing import write_vsk
    write_vsk("demo.vsk", [(1, [[(10, [100, 102, 98])]])],
              nsamples=32, channels=[2], calibration=[{"baseline": 100, "gain": 0.5}])
"""

from __future__ import annotations

import os
import struct
from typing import Iterable, Mapping, Optional, Sequence, Tuple, Union

__all__ = ["Event", "Pulse", "Section", "vsk_bytes", "write_vsk"]

# Junk for the fields the reader never looks at.
_JUNK_NBYTES = 31545  # int16
_JUNK_F64 = (-7.25e300, 3.0e-310)  # two unnamed float64 of the general record
_JUNK_I16 = (-12345, 23130, -21846)  # int16 fields, in file order
_JUNK_U32 = 0xDEADBEEF
_JUNK_I32 = -0x21524111
_JUNK_HORPOS = -1.5e299
_JUNK_BYTE = 0xA5

# A partial pulse: (first, samples) or (first, samples, length).
Pulse = Union[Tuple[int, Sequence[int]], Tuple[int, Sequence[int], int]]
# One channel's section of an event: its pulses, or a bare pulse count.
Section = Union[Sequence[Pulse], int]
# An event: (tag, sections).
Event = Tuple[int, Sequence[Section]]

_CALIBRATION_DEFAULT: dict[str, Union[int, float]] = {
    "fullscale": 2000,
    "offset": 0,
    "gain": 1.0,
    "baseline": 0,
}


def _channel_record(calib: Mapping[str, Union[int, float]]) -> bytes:
    c = dict(_CALIBRATION_DEFAULT, **calib)
    return struct.pack(
        "<hhdhhii",
        c["fullscale"],
        c["offset"],
        c["gain"],
        c["baseline"],
        _JUNK_I16[0],
        _JUNK_I32,
        _JUNK_I32 ^ 0x5555,
    )


def _section(section: Section) -> bytes:
    if isinstance(section, int):
        return struct.pack("<h", section)
    parts = [struct.pack("<h", len(section))]
    for pulse in section:
        first, samples = pulse[0], list(pulse[1])
        length = pulse[2] if len(pulse) > 2 else len(samples)
        parts.append(struct.pack("<ii", first, length))
        parts.append(struct.pack("<%dh" % len(samples), *samples))
    return b"".join(parts)


def vsk_bytes(
    events: Iterable[Event] = (),
    *,
    nsamples: int = 100,
    sample_interval: float = 1e-9,
    channels: Sequence[int] = (0,),
    calibration: Optional[Sequence[Mapping[str, Union[int, float]]]] = None,
    nchannels: Optional[int] = None,
    mask: Optional[int] = None,
    header_length: Optional[int] = None,
) -> bytes:
    """Return the bytes of a VSK file.

    channels: used channel numbers, ascending; they give the mask and, by
        default, n = highest channel + 1 (at least 1).
    calibration: one dict per channel record with any of the keys
        "fullscale", "offset", "gain", "baseline" (missing keys: 2000, 0, 1.0, 0);
        by default one record per used channel. Its length is the number of
        channel records written.
    nchannels, mask: override n and the used-channel mask as written.
    header_length: the header length field; by default the size of the header
        minus 4. A larger value puts junk bytes between the last channel record
        and the first event; a smaller one is written as is.

    Example::

        >>> data = vsk_bytes([(7, [[(0, [1, 2])]])], nsamples=4, channels=[0])
        >>> len(data)
        100
    """
    channels = list(channels)
    if calibration is None:
        calibration = [{} for _ in channels]
    if nchannels is None:
        nchannels = max(channels) + 1 if channels else 1
    if mask is None:
        mask = 0
        for c in channels:
            mask |= 1 << c
    records = b"".join(_channel_record(c) for c in calibration)
    size = 50 + len(records)
    if header_length is None:
        header_length = size - 4
    general = struct.pack(
        "<ihhdidhdhIIh",
        header_length,
        nchannels,
        _JUNK_NBYTES,
        sample_interval,
        nsamples,
        _JUNK_F64[0],
        _JUNK_I16[0],
        _JUNK_F64[1],
        _JUNK_I16[1],
        mask,
        _JUNK_U32,
        _JUNK_I16[2],
    )
    gap = bytes([_JUNK_BYTE]) * max(0, header_length + 4 - size)
    body = []
    for tag, sections in events:
        body.append(struct.pack("<id", tag, _JUNK_HORPOS))
        body.extend(_section(s) for s in sections)
    return general + records + gap + b"".join(body)


def write_vsk(
    path: Union[str, os.PathLike[str]],
    events: Iterable[Event] = (),
    *,
    nsamples: int = 100,
    sample_interval: float = 1e-9,
    channels: Sequence[int] = (0,),
    calibration: Optional[Sequence[Mapping[str, Union[int, float]]]] = None,
    nchannels: Optional[int] = None,
    mask: Optional[int] = None,
    header_length: Optional[int] = None,
) -> int:
    """Write a VSK file to path (see vsk_bytes for the arguments); return its size.

    Example::

        >>> write_vsk("demo.vsk", [(1, [[(10, [100, 102, 98])]])], nsamples=32)
        102
    """
    data = vsk_bytes(
        events,
        nsamples=nsamples,
        sample_interval=sample_interval,
        channels=channels,
        calibration=calibration,
        nchannels=nchannels,
        mask=mask,
        header_length=header_length,
    )
    with open(path, "wb") as f:
        f.write(data)
    return len(data)
