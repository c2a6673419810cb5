"""The arguments every korvane face takes alike, checked in one place and
refused with the same words: ``threads=``, counts and event bounds, channel
choices, positions among the rows of a table, and file paths.

``threads``: ``None`` means automatic (as many threads as the work is worth,
up to the cores this process may run on); otherwise an int of at least 1,
capped at 1024 (no call is worth more, and results never depend on the
count). A bool is not a count, nor an index or a channel number, though
Python counts it as an int: it is refused with TypeError naming the argument,
as numpy refuses it where it expects an integer.

>>> check_threads(None), check_threads(4), check_threads(10**6)
(None, 4, 1024)
>>> check_channels([3, 1]), check_channels(2), check_channels(None)
([3, 1], [2], None)
>>> check_path(b"run.vsk")
'run.vsk'
"""

import numbers
import operator
import os
from typing import Any, Iterable, List, Optional, Sequence

import numpy as np

__all__ = [
    "check_threads",
    "cores",
    "check_int",
    "check_count",
    "check_channels",
    "check_chosen",
    "check_positions",
    "check_path",
    "check_paths",
]

_MOST_THREADS = 1024


def cores() -> int:
    """The cores this process may run on."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        return max(1, os.cpu_count() or 1)


def check_threads(threads: Any) -> Optional[int]:
    """``threads`` checked: None, or an int in 1 … 1024.

    >>> check_threads(True)
    Traceback (most recent call last):
    TypeError: threads must be None or an int, not bool
    """
    if threads is None:
        return None
    if isinstance(threads, bool) or not isinstance(threads, numbers.Integral):
        raise TypeError("threads must be None or an int, not %s" % type(threads).__name__)
    if threads < 1:
        raise ValueError("threads must be None or at least 1, not %d" % threads)
    return min(int(threads), _MOST_THREADS)


def check_int(value: Any, name: str) -> int:
    """``value`` as an int (anything with ``__index__`` but a bool).

    >>> check_int(np.int16(-3), "start")
    -3
    """
    if not isinstance(value, bool):
        try:
            return operator.index(value)
        except TypeError:
            pass
    raise TypeError("%s must be an int, not %s" % (name, type(value).__name__))


def check_count(value: Any, name: str, least: int = 1) -> int:
    """``value`` as an int of at least ``least``.

    >>> check_count(0, "step_size")
    Traceback (most recent call last):
    ValueError: step_size must be at least 1, not 0
    """
    n = check_int(value, name)
    if n < least:
        raise ValueError("%s must be at least %d, not %d" % (name, least, n))
    return n


def _is_channel(c: Any) -> bool:
    return isinstance(c, numbers.Integral) and not isinstance(c, bool)


def check_channels(channels: Any) -> Optional[List[int]]:
    """The channel numbers ``channels`` asks for, in the order asked: None
    (every channel), a channel number or a sequence of them."""
    if channels is None:
        return None
    if _is_channel(channels):
        return [int(channels)]
    if not isinstance(channels, (str, bytes)) and isinstance(channels, Iterable):
        wanted = list(channels)
        if all(_is_channel(c) for c in wanted):
            return [int(c) for c in wanted]
    raise TypeError(
        "channels must be None, a channel number or a sequence of them, not %s"
        % type(channels).__name__
    )


def check_chosen(wanted: Sequence[int], available: Sequence[int], where: str) -> None:
    """Every channel of ``wanted`` is one of ``available`` (the used channels
    of ``where``, a file or a batch), and none is asked for twice."""
    seen = set()
    for c in wanted:
        if c not in available:
            raise ValueError(
                "channels: %d is not a used channel of %s (used: %s)" % (c, where, list(available))
            )
        if c in seen:
            raise ValueError("channels: channel %d is asked for twice" % c)
        seen.add(c)


def check_positions(sel: np.ndarray, n: int, name: str, of: str) -> np.ndarray:
    """The integer positions ``sel`` among ``n`` rows, negative ones from the
    end, as int64 positions in 0 … n - 1. A position out of range is an
    IndexError naming the first one; ``of`` says what the ``n`` rows are
    ("6 rows", "the 12 events of run.vsk"). ``sel`` must have an integer
    dtype.

    >>> check_positions(np.array([1, -1]), 3, "rows", "3 rows").tolist()
    [1, 2]
    >>> check_positions(np.array([0, 3]), 3, "rows", "3 rows")
    Traceback (most recent call last):
    IndexError: rows[1] = 3 is out of range for 3 rows
    """
    if sel.ndim != 1:
        shape = "(" + ", ".join(str(d) for d in sel.shape) + ")"
        raise ValueError("%s must be one-dimensional, got shape %s" % (name, shape))
    far = (sel >= n) if sel.dtype.kind == "u" else (sel >= n) | (sel < -n)
    bad = np.flatnonzero(far)
    if bad.size:
        i = int(bad[0])
        raise IndexError("%s[%d] = %d is out of range for %s" % (name, i, int(sel[i]), of))
    pos = sel.astype(np.int64)
    return np.where(pos < 0, pos + n, pos)


def check_path(path: Any, name: str = "path") -> str:
    """``path`` (a str, bytes or an os.PathLike) as a str."""
    try:
        return os.fsdecode(os.fspath(path))
    except TypeError:
        raise TypeError(
            "%s must be a str or os.PathLike, not %s" % (name, type(path).__name__)
        ) from None


def check_paths(paths: Any) -> List[str]:
    """One path, or a sequence of them, as a list of str (perhaps empty)."""
    if isinstance(paths, (str, os.PathLike)):
        return [check_path(paths)]
    if isinstance(paths, bytes):
        # bytes are a sequence too, of ints: one path or many is not clear.
        raise TypeError("paths must be a str, an os.PathLike or a sequence of them, not bytes")
    try:
        items = list(paths)
    except TypeError:
        raise TypeError(
            "paths must be a str, an os.PathLike or a sequence of them, not %s"
            % type(paths).__name__
        ) from None
    return [check_path(p, "paths[%d]" % i) for i, p in enumerate(items)]
