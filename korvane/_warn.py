"""Warnings that point at the caller's line, not at korvane's own files.

A warning raised deep inside korvane (while an index is built on the first
``len(f)``, or in a generator that the caller's ``for`` loop drives) is
reported at the first frame outside the package: the line of the caller's
code that led to it. ``warnings.warn(..., skip_file_prefixes=...)`` does this
from Python 3.12 on; the stack level counted here does it on every version.
"""

import os
import sys
import warnings

_PACKAGE = os.path.dirname(os.path.abspath(__file__)) + os.sep


def warn(message: Warning) -> None:
    """``warnings.warn(message)`` reported at the first frame outside korvane.

    Example::

        >>> from korvane._warn import warn
        >>> warn(UserWarning("the last event was dropped"))  # doctest: +SKIP
    """
    frame = sys._getframe(1)
    # stacklevel 1 is this function, 2 its caller; every frame of the package
    # above that adds one.
    level = 2
    while frame.f_back is not None and os.path.abspath(frame.f_code.co_filename).startswith(
        _PACKAGE
    ):
        frame = frame.f_back
        level += 1
    warnings.warn(message, stacklevel=level)
