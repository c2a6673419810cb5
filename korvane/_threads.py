"""The ``threads=`` argument of every korvane call that runs on several threads.

One rule everywhere: ``None`` means automatic (as many threads as the work is
worth, up to the cores this process may run on); otherwise an int of at least
1, capped at 1024 (no call is worth more, and results never depend on the
count). A bool is refused, though Python counts it as an int.
"""

import numbers
import os
from typing import Any, Optional

__all__ = ["check_threads", "cores"]

_MOST = 1024


def cores() -> int:
    """The cores this process may run on."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        return max(1, os.cpu_count() or 1)


def check_threads(threads: Any) -> Optional[int]:
    """``threads`` checked: None, or an int in 1 … 1024.

    >>> check_threads(None), check_threads(4), check_threads(10**6)
    (None, 4, 1024)
    """
    if threads is None:
        return None
    if isinstance(threads, bool) or not isinstance(threads, numbers.Integral):
        raise TypeError("threads must be None or an int, not %s" % type(threads).__name__)
    if threads < 1:
        raise ValueError("threads must be None or at least 1, not %d" % threads)
    return min(int(threads), _MOST)
