"""The public types: the typed user script checks and runs, and calls that do
not fit the functions' forms are refused by the type checker, not let through
as Any."""

import pathlib
import re
import subprocess
import sys

import pytest

HERE = pathlib.Path(__file__).resolve().parent


def _needs(script):
    if script == "typed_dask_usage.py":
        pytest.importorskip("dask")


SCRIPTS = ["typed_usage.py", "typed_dask_usage.py"]


@pytest.mark.parametrize("script", SCRIPTS)
def test_typed_script_runs(script):
    _needs(script)
    proc = subprocess.run(
        [sys.executable, str(HERE / script)], capture_output=True, text=True, timeout=120
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr


def mypy_strict(*args):
    api = pytest.importorskip("mypy.api")
    stdout, stderr, status = api.run(["--strict", "--no-incremental", *args])
    return stdout + stderr, status


@pytest.mark.parametrize("script", SCRIPTS)
def test_typed_script_passes_strict_checking(script):
    _needs(script)
    out, status = mypy_strict(str(HERE / script))
    assert status == 0, out


HEADER = """
from typing import List
from korvane import CombinedHit, Hit
from korvane.brevik import VskReader
from korvane.tessal import as_minsqsum, combine, filter_duphits, zip_to_hits
hits: List[Hit] = []
pair: CombinedHit = {"comb": []}
"""

# (a line of user code, the one error code the checker must report for it)
MISFITS = [
    ('combine(hits, "two")', "call-overload"),
    ("combine(hits, 2, frozenset({'p'}))", "call-overload"),
    ("combine(hits, 2, ['p'])", "call-overload"),
    ("zip_to_hits([1.0], [2.0])", "call-overload"),
    ("zip_to_hits([1.0], [2.0], [3.0], [1.5])", "list-item"),
    ("one: CombinedHit = as_minsqsum([pair])", "assignment"),
    ("many: List[CombinedHit] = as_minsqsum(pair)", "assignment"),
    ("as_minsqsum(hits=pair)", "call-overload"),
    ("filter_duphits(pair)", "arg-type"),
    ("bad: Hit = {'t': 1.0, 'x': 2.0}", "typeddict-item"),
    ("bad: Hit = {'t': 1.0, 'x': 2.0, 'y': 3.0, 'flag': 1.5}", "typeddict-item"),
    ("VskReader(b'data.vsk')", "arg-type"),
    ("VskReader('data.vsk').nchannels = 3", "misc"),
    ("next(iter(VskReader('data.vsk'))).upper()", "attr-defined"),
]


DASK_HEADER = """
from typing import List
import numpy as np
import korvane.dask as kd
from korvane.hits import Hits
def find_hits(batch: object) -> Hits: ...
"""

# What the collections compute is typed: a misuse of it is caught, not let through as Any.
DASK_MISFITS = [
    ("n: int = kd.select('a.vsk', find_hits, 2, 10).compute()", "assignment"),
    ("kd.select('a.vsk', find_hits, 2, 10).compute().nosuch", "attr-defined"),
    ("kd.select('a.vsk', find_hits, 2, 10, hits=1.5)", "arg-type"),
    ("kd.read_pulses('a.vsk', 10).compute()[0].nosuch", "attr-defined"),
    ("e: List[int] = kd.read_edges('a.vsk', 10).compute()", "assignment"),
    ("w: List[float] = kd.read_waves('a.vsk', 10).compute()", "assignment"),
    ("kd.partitions('a.vsk', 10)[0].nosuch", "attr-defined"),
]


def _misfit_errors(directory, header, misfits):
    """Checks one script holding every misfit in a function of its own;
    returns the error codes reported per misfit."""
    lines = header.splitlines()
    where = []
    for i, (code, _) in enumerate(misfits):
        lines.append(f"def case_{i}() -> None:")
        lines.append("    " + code)
        where.append(len(lines))
    script = directory / "misfits.py"
    script.write_text("\n".join(lines) + "\n")
    out, _ = mypy_strict(str(script))
    found = {}
    for line in out.splitlines():
        m = re.match(r".*misfits\.py:(\d+): error: .*\[([a-z-]+)\]$", line)
        if m:
            found.setdefault(int(m.group(1)), []).append(m.group(2))
    return [found.get(n, []) for n in where], out


@pytest.fixture(scope="module")
def misfit_errors(tmp_path_factory):
    return _misfit_errors(tmp_path_factory.mktemp("misfits"), HEADER, MISFITS)


@pytest.fixture(scope="module")
def dask_misfit_errors(tmp_path_factory):
    pytest.importorskip("dask")
    return _misfit_errors(tmp_path_factory.mktemp("dask-misfits"), DASK_HEADER, DASK_MISFITS)


@pytest.mark.parametrize("index", range(len(MISFITS)), ids=[m[0] for m in MISFITS])
def test_misfitting_calls_are_refused(misfit_errors, index):
    errors, out = misfit_errors
    assert errors[index] == [MISFITS[index][1]], out


@pytest.mark.parametrize("index", range(len(DASK_MISFITS)), ids=[m[0] for m in DASK_MISFITS])
def test_misfitting_uses_of_the_dask_results_are_refused(dask_misfit_errors, index):
    errors, out = dask_misfit_errors
    assert errors[index] == [DASK_MISFITS[index][1]], out
