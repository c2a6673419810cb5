"""A small analysis script written against the public types, as a user would.

``mypy --strict`` must accept it, and it runs: every annotation below holds
for the values the package returns.
"""

from __future__ import annotations

import os
import tempfile
from typing import Any, Dict, List

import numpy as np

from korvane import AnalyzedHit, CombinedHit, Hit
from korvane.brevik import VskReader
from korvane.tessal import as_minsqsum, combine, filter_duphits, zip_to_hits
from korvane.testing import vsk_bytes, write_vsk


def result(pz: float, px: float = 0.0, py: float = 0.0) -> AnalyzedHit:
    return {"pz": pz, "px": px, "py": py, "ke": (pz * pz + px * px + py * py) / 2}


def main() -> None:
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "run.vsk")
        size: int = write_vsk(
            path,
            [(5, [[(1, [3, 4])], 0])],
            nsamples=4,
            channels=[0, 3],
            calibration=[{"gain": 0.5}, {"baseline": 1}],
        )
        assert size == len(
            vsk_bytes(
                [(5, [[(1, [3, 4])], 0])],
                nsamples=4,
                channels=[0, 3],
                calibration=[{"gain": 0.5}, {"baseline": 1}],
            )
        )
        reader = VskReader(path)
        channels: List[int] = reader.channels
        gain: float = reader.channel_info[0]["gain"]
        assert (channels, gain, reader.nsamples) == ([0, 3], 0.5, 4)
        with reader as r:
            events: List[Dict[str, Any]] = list(r)
        assert events[0]["tag"] == 5

    hits: List[Hit] = zip_to_hits(np.array([1.0, 2.0, 3.0]), [0.0, 0.5, 1.0], (2, 3, 4))
    flagged: List[Hit] = zip_to_hits([1.0], [2.0], [3.0], np.array([7], dtype=np.int32))
    assert flagged[0].get("flag") == 7
    for h in hits:
        h["as_"] = {"p": result(h["t"]), "d": result(-h["t"], 1.0)}

    pairs: List[CombinedHit] = combine(hits, 2)
    some: List[CombinedHit] = combine(tuple(hits), 2, {"p"})
    one: CombinedHit = as_minsqsum(pairs[0])
    one_white: CombinedHit = as_minsqsum(hit=pairs[0], white_list={"p,p"})
    best: List[CombinedHit] = as_minsqsum(pairs)
    best_white: List[CombinedHit] = as_minsqsum(hits=pairs, white_list={"p,d"})
    kept: List[CombinedHit] = filter_duphits(best)
    assert len(some) == len(pairs) == 3
    assert len(one["as_"]) == len(one_white["as_"]) == 1
    assert len(best) == len(best_white) == 3
    assert 1 <= len(kept) <= 2
    first: Hit = kept[0]["comb"][0]
    assert isinstance(first["t"], float)


if __name__ == "__main__":
    main()
