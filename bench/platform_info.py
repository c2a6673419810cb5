"""Versions of the machine's Python, numpy and the compiler of the extensions."""

import platform
import re
import subprocess

import numpy as np

_COMPILER = re.compile(rb"(GCC: \([^)]*\) [0-9][0-9.]*|clang version [0-9][0-9.]*)")


def compiler_of(path):
    """The compiler named in an extension's .comment section, or None."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError:
        return None
    found = _COMPILER.findall(data)
    if not found:
        return None
    # The extension's own objects name the newest compiler; the C runtime's
    # start files may name an older one.
    return max(set(found), key=found.count).decode("ascii", "replace")


def compiler():
    import korvane.tessal

    name = compiler_of(korvane.tessal.__file__)
    if name:
        return name
    try:
        out = subprocess.run(["c++", "--version"], capture_output=True, text=True, timeout=10)
        return out.stdout.splitlines()[0] if out.stdout else "unknown"
    except (OSError, subprocess.SubprocessError):
        return "unknown"


def summary():
    return {
        "python": "%s %s" % (platform.python_implementation(), platform.python_version()),
        "numpy": np.__version__,
        "compiler": compiler(),
        "machine": "%s, %s" % (platform.machine(), platform.processor() or platform.system()),
    }
