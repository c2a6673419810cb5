"""Skims: a new VSK file holding some events of another, byte for byte."""

import os
from typing import Any, List, Tuple

import numpy as np

from korvane._checks import check_positions

# Bytes copied per system call.
_CHUNK = 8 << 20


def event_positions(events: Any, n: int, path: str) -> np.ndarray:
    """The chosen event numbers (int64, in the order given) of a file of
    ``n`` events: a boolean mask of length ``n`` or an integer array
    (negative numbers count from the end)."""
    sel = np.asarray(events)
    if sel.dtype == np.bool_:
        if sel.shape != (n,):
            raise ValueError(
                "events: the mask must have one entry per event of %s (%d), got shape %s"
                % (path, n, sel.shape)
            )
        return np.flatnonzero(sel).astype(np.int64)
    if sel.size == 0:
        return np.zeros(0, dtype=np.int64)
    if sel.dtype.kind not in "iu":
        raise TypeError(
            "events must be a boolean mask or an integer array, got dtype %s" % sel.dtype
        )
    return check_positions(sel, n, "events", "the %d events of %s" % (n, path))


def byte_runs(starts: np.ndarray, ends: np.ndarray) -> List[Tuple[int, int]]:
    """(offset, length) of the events' bytes, neighbours in the file merged."""
    runs: List[Tuple[int, int]] = []
    for a, b in zip(starts.tolist(), ends.tolist()):
        if runs and runs[-1][0] + runs[-1][1] == a:
            runs[-1] = (runs[-1][0], runs[-1][1] + b - a)
        else:
            runs.append((a, b - a))
    return runs


def copy_runs(src: int, dst: int, runs: List[Tuple[int, int]]) -> None:
    """Appends the byte runs of ``src`` to ``dst`` (descriptors)."""
    for offset, length in runs:
        while length > 0:
            piece = min(length, _CHUNK)
            data = os.pread(src, piece, offset)
            if not data:
                raise OSError("the file ended at byte %d while it was copied" % offset)
            view = memoryview(data)
            while view:
                written = os.write(dst, view)
                view = view[written:]
            offset += len(data)
            length -= len(data)
