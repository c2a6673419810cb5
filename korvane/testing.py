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
from typing import Any, Iterable, List, Mapping, Optional, Sequence, Tuple, Union

import numpy as np

from korvane import _vsk
from korvane.vsk._write import event_columns, header_bytes, write_columns

__all__ = ["Event", "Pulse", "Section", "vsk_bytes", "write_vsk"]

# Junk for the fields the reader never looks at: the number of bytes, the
# unnamed fields of the general and channel records (float64, int16 in file
# order, uint32, int32), and the gap before the first event; and horpos.
_JUNK = {
    "nbytes": 31545,
    "f64": (-7.25e300, 3.0e-310),
    "i16": (-12345, 23130, -21846),
    "u32": 0xDEADBEEF,
    "i32": -0x21524111,
    "gap_byte": 0xA5,
}
_JUNK_HORPOS = -1.5e299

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


def _records(
    calibration: Sequence[Mapping[str, Union[int, float]]],
) -> List[Tuple[int, int, float, int]]:
    out = []
    for calib in calibration:
        c = dict(_CALIBRATION_DEFAULT, **calib)
        out.append((int(c["fullscale"]), int(c["offset"]), float(c["gain"]), int(c["baseline"])))
    return out


def _columns(events: Iterable[Event]) -> Any:
    """The writer's columns of a list of events."""
    tags: List[int] = []
    sections: List[int] = []
    count: List[int] = []
    pulses: List[int] = []
    first: List[int] = []
    length: List[int] = []
    nraw: List[int] = []
    samples: List[int] = []
    for tag, secs in events:
        tags.append(tag)
        sections.append(len(secs))
        for section in secs:
            if isinstance(section, int):
                count.append(section)
                pulses.append(0)
                continue
            count.append(len(section))
            pulses.append(len(section))
            for pulse in section:
                raw = list(pulse[1])
                first.append(pulse[0])
                length.append(pulse[2] if len(pulse) > 2 else len(raw))
                nraw.append(len(raw))
                samples.extend(raw)
    offsets = np.zeros(len(nraw), dtype=np.int64)
    if nraw:
        np.cumsum(nraw[:-1], out=offsets[1:])
    return event_columns(
        tags,
        sections,
        count,
        pulses,
        first,
        length,
        offsets,
        nraw,
        samples,
        horpos=np.full(len(tags), _JUNK_HORPOS),
    )


def _header(
    nsamples: int,
    sample_interval: float,
    channels: Sequence[int],
    calibration: Optional[Sequence[Mapping[str, Union[int, float]]]],
    nchannels: Optional[int],
    mask: Optional[int],
    header_length: Optional[int],
) -> bytes:
    if calibration is None:
        calibration = [{} for _ in channels]
    return header_bytes(
        nsamples,
        sample_interval,
        channels,
        _records(calibration),
        nchannels=nchannels,
        mask=mask,
        header_length=header_length,
        junk=_JUNK,
    )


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
    head = _header(nsamples, sample_interval, channels, calibration, nchannels, mask, header_length)
    return bytes(_vsk.encode_file(head, _columns(events)))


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
    head = _header(nsamples, sample_interval, channels, calibration, nchannels, mask, header_length)
    return write_columns(path, head, _columns(events))
