"""The README's Dask snippet, saved as a script, runs: its cluster starts in
main(), not when the worker processes import the script."""

import os
import subprocess
import sys

import numpy as np
import pytest

from korvane.testing import write_vsk

README = os.path.join(
    os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "README.md"
)


def _snippet():
    with open(README, encoding="utf-8") as f:
        text = f.read()
    section = text[text.index("## Scaling out: `korvane.dask`") :]
    return section.split("```python\n", 1)[1].split("```\n", 1)[0]


def test_the_readme_dask_snippet_runs_as_a_script(tmp_path):
    pytest.importorskip("distributed")
    rng = np.random.default_rng(2)
    for name in ("run001.vsk", "run002.vsk", "run003.vsk"):
        events = []
        for tag in range(40):
            starts = rng.choice(np.arange(0, 80, 10), size=int(rng.integers(0, 4)), replace=False)
            events.append((tag, [[(int(s), [5, 6, 7]) for s in sorted(starts)], [(1, [2])]]))
        write_vsk(tmp_path / name, events, nsamples=100, channels=[0, 2])
    script = tmp_path / "snippet.py"
    script.write_text(_snippet(), encoding="utf-8")
    done = subprocess.run(
        [sys.executable, str(script)],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("(120, 2, 100) ")
    assert "from 120 events in 3 files>" in done.stdout
