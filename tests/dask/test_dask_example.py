"""The analysis example: its hit finding recovers the simulated hits, and it runs,
with and without Dask, to the same numbers and four plots."""

import os
import subprocess
import sys

import numpy as np
import pytest

EXAMPLES = os.path.join(
    os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "examples"
)
sys.path.insert(0, EXAMPLES)

import breakup  # noqa: E402

from korvane import vsk  # noqa: E402

PLOTS = (
    "analysis_waveforms.png",
    "analysis_detector.png",
    "analysis_momentum_sum.png",
    "analysis_ker.png",
)


def test_the_edges_find_the_simulated_hits(tmp_path, monkeypatch):
    captured = {}
    simulate = breakup.simulate

    def keep(rng, nevents):
        captured["hits"] = out = simulate(rng, nevents)
        return out

    monkeypatch.setattr(breakup, "simulate", keep)
    path = tmp_path / "run.vsk"
    breakup.write_run(path, 300, seed=4)
    event, t, x, y, label, _ = captured["hits"]
    # truth() replays the same simulation
    sim_event, sim_t, sim_label = breakup.truth(300, seed=4)
    assert sim_t.tobytes() == t.tobytes() and sim_label.tolist() == label.tolist()
    with vsk.open(path) as f:
        offsets, ft, fx, fy = breakup.event_hits(f.edges(**breakup.EDGES))
    np.testing.assert_array_equal(np.diff(offsets), np.bincount(event, minlength=300))
    assert np.abs(ft - t).max() < 0.3  # ns
    for found, true in ((fx, x), (fy, y)):  # mm; noise weighs most on small pulses
        assert np.median(np.abs(found - true)) < 0.2 and np.abs(found - true).max() < 2.0


def test_the_hits_are_found_once_and_kept_again_in_another_order(tmp_path, monkeypatch):
    paths = [str(tmp_path / ("run%d.vsk" % i)) for i in range(2)]
    for i, p in enumerate(paths):
        breakup.write_run(p, 250, seed=10 + i)
    batches = []
    find_hits = breakup.find_hits

    def counted(e):
        batches.append((e.file, e.entry_start))
        return find_hits(e)

    monkeypatch.setattr(breakup, "find_hits", counted)
    kept = breakup.select_serial(paths, 100, seed=3)
    assert sorted(batches) == [(p, a) for p in paths for a in (0, 100, 200)]
    assert kept.hits.nevents == kept.nevents == 500
    np.testing.assert_array_equal(kept.hits.t[kept.members], kept.t)
    # From the same hits, no file read and no hit found again: the same
    # visiting order keeps the same pairs, the random one others.
    same = breakup.reselect(kept.hits, [250, 250], 100, 3, order=breakup.ORDER)
    random = breakup.reselect(kept.hits, [250, 250], 100, 3, order=None)
    assert len(batches) == 6
    for name in ("sums", "t", "file", "event", "members", "key"):
        np.testing.assert_array_equal(getattr(same, name), getattr(kept, name), err_msg=name)
    assert len(random.sums) > 100 and not np.array_equal(random.members, kept.members)


def run_example(out, *flags):
    done = subprocess.run(
        [
            sys.executable,
            os.path.join(EXAMPLES, "analysis.py"),
            "--out",
            str(out),
            "--files",
            "2",
            "--events",
            "1500",
            *flags,
        ],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert done.returncode == 0, done.stderr
    for name in PLOTS:
        assert (out / name).stat().st_size > 10_000, name
    # The physics numbers; the other lines tell times and places.
    return [
        line
        for line in done.stdout.splitlines()
        if "pairs kept" in line or "KER" in line or "true" in line
    ]


def test_the_example_gives_the_same_numbers_with_and_without_dask(tmp_path):
    pytest.importorskip("matplotlib")
    alone = run_example(tmp_path / "alone", "--no-dask")
    assert len(alone) == 4
    # Visiting the pairs by |sum p| keeps more true pairs than the random order.
    ordered, random = (int(line.split(": ")[1].split()[0]) for line in alone[2:])
    assert ordered > random
    pytest.importorskip("distributed")
    assert run_example(tmp_path / "dask", "--workers", "2") == alone
