"""The package itself: light to import, and usable from the root of a checkout."""

import os
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def run(code, cwd):
    return subprocess.run(
        [sys.executable, "-c", code], cwd=cwd, capture_output=True, text=True, timeout=60
    )


def test_import_loads_no_extension_module(tmp_path):
    out = run(
        "import sys, korvane; print(korvane.__version__);"
        "print(sorted(m for m in sys.modules if m.startswith('korvane')));"
        "print('numpy' in sys.modules)",
        tmp_path,
    )
    assert out.returncode == 0, out.stderr
    version, modules, numpy = out.stdout.split("\n")[:3]
    assert version.count(".") == 2
    # The record types are plain typed dicts: no extension module, no numpy.
    assert modules == "['korvane', 'korvane._records']"
    assert numpy == "False"


@pytest.mark.parametrize("module", ["korvane.tessal", "korvane.brevik"])
def test_extensions_import_from_the_checkout_root(module):
    # With -c the working directory comes first on sys.path, so the source
    # package shadows the installed one there.
    out = run("import %s" % module, ROOT)
    assert out.returncode == 0, out.stderr
