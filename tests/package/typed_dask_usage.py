"""korvane.dask in a script written against the public types, as a user would.

``mypy --strict`` must accept it, and it runs (where Dask is installed):
every annotation below holds for the values the collections compute.
"""

from __future__ import annotations

import os
import pickle
import tempfile
from typing import List

import numpy as np

import dask
import korvane.dask as kd
from korvane.edges import Edges
from korvane.hits import Hits
from korvane.testing import write_vsk
from korvane.vsk import Pulses


def find_hits(batch: Pulses) -> Hits:
    """A hit per pulse of channel 0, at its first sample, with one key."""
    on0 = batch.channel == 0
    event = batch.event[on0] - batch.global_start
    offsets = np.concatenate([[0], np.cumsum(np.bincount(event, minlength=len(batch.tags)))])
    t = batch.first[on0].astype(np.float64)
    n = len(t)
    return Hits(
        offsets, t, np.zeros(n), np.zeros(n), np.ones((n, 1, 4)), np.ones((n, 1), bool), ("p",)
    )


def main() -> None:
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "run.vsk")
        events = [(tag, [[(1, [3, 4]), (5, [2])], [(0, [1])]]) for tag in range(5)]
        write_vsk(path, events, nsamples=8, channels=[0, 2])
        with dask.config.set(scheduler="sync"):
            lazy: kd.Lazy[kd.Selection] = kd.select(path, find_hits, 2, 2, seed=1, hits=True)
            sel: kd.Selection = lazy.compute()
            again: kd.Selection = pickle.loads(pickle.dumps(lazy)).compute()
            batches: List[Pulses] = kd.read_pulses([path], 2).compute()
            edges: List[Edges] = kd.read_edges(path, 2, method="threshold", threshold=0.5).compute()
            waves: np.ndarray = kd.read_waves([path], 2).compute()
            parts: List[kd.Partition] = kd.partitions([path], 2)
    assert sel.hits is not None
    nhits: int = sel.hits.nhits
    times: np.ndarray = sel.hits.t[sel.members]
    assert (len(sel), nhits, sel.nevents) == (5, 10, 5) and times.shape == (5, 2)
    assert again.t.tobytes() == sel.t.tobytes()
    assert [len(b) for b in batches] == [2, 2, 1] and len(edges) == len(parts) == 3
    assert waves.shape == (5, 2, 8)


if __name__ == "__main__":
    main()
