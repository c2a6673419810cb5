"""The C++ compiler of the tests that build C++ themselves.

A compiler counts only if it runs: where every compiler name on PATH is a
stand-in that refuses to work (as in CI's wheel stage, which proves that the
installed wheel needs none), the tests that compile skip with ``NO_CXX``.
"""

import shutil
import subprocess
from typing import Optional

NO_CXX = "no working C++ compiler on PATH"


def find_cxx(*names: Optional[str]) -> Optional[str]:
    """The path of the first of ``names`` (commands or paths; None is passed
    over) that is found and answers ``--version``, or None."""
    for name in names:
        path = shutil.which(name) if name else None
        if path is None:
            continue
        try:
            done = subprocess.run([path, "--version"], capture_output=True, timeout=60)
        except (OSError, subprocess.TimeoutExpired):
            continue
        if done.returncode == 0:
            return path
    return None
