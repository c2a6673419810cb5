"""The whole road on a small simulated run: VSK file -> waveforms -> hits -> combinations.

A toy detector with three used channels: channel 0 carries one pulse per hit
(its peak gives the hit time), channels 1 and 2 carry pulses at the same times
whose heights give the x and y positions. Each hit gets two interpretations,
"p" and "d", with toy momenta; combine forms the pairs of hits of an event,
as_minsqsum keeps each pair's interpretation of smallest total momentum, and
filter_duphits keeps pairs that share no hit.
"""

from __future__ import annotations

import os
import tempfile
from typing import TYPE_CHECKING, Any, Dict, List, Tuple

import numpy as np
import numpy.typing as npt

from korvane import AnalyzedHit, Hit
from korvane.brevik import VskReader
from korvane.tessal import as_minsqsum, combine, filter_duphits, zip_to_hits
from korvane.testing import Event, write_vsk

if TYPE_CHECKING:
    Waveform = npt.NDArray[np.floating[Any]]

NSAMPLES, DT, BASELINE, GAIN = 400, 1e-9, 100, 0.5
rng = np.random.default_rng(7)


def pulse(peak: int, height: float, width: int = 6) -> Tuple[int, List[int]]:
    """A zero-suppressed Gaussian pulse around sample `peak`: (first index, raw samples)."""
    first = peak - 3 * width
    shape = np.exp(-0.5 * ((np.arange(6 * width + 1) - 3 * width) / width) ** 2)
    return first, [int(v) for v in (BASELINE + height * shape).round()]


def simulate_event(tag: int) -> Event:
    peaks = np.sort(rng.choice(np.arange(40, NSAMPLES - 40, 45), size=4, replace=False))
    xs, ys = rng.uniform(200, 1000, 4), rng.uniform(200, 1000, 4)
    return tag, [
        [pulse(p, 1500) for p in peaks],
        [pulse(p, h) for p, h in zip(peaks, xs)],
        [pulse(p, h) for p, h in zip(peaks, ys)],
    ]


def find_hits(event: Dict[str, Any]) -> Tuple[Waveform, Waveform, Waveform]:
    """Hit times at the local maxima of channel 0; x and y read off channels 1 and 2 there."""
    w: Waveform = event["channel0"]
    peak = np.flatnonzero((w[1:-1] > 100) & (w[1:-1] >= w[:-2]) & (w[1:-1] > w[2:])) + 1
    return peak * DT, event["channel1"][peak], event["channel2"][peak]


def interpretations(hit: Hit) -> Dict[str, AnalyzedHit]:
    """Toy momenta of a hit as a proton-like ("p") and a deuteron-like ("d") particle."""
    t_ns, x, y = hit["t"] * 1e9, hit["x"] / 100 - 3, hit["y"] / 100 - 3
    results: Dict[str, AnalyzedHit] = {}
    for key, mass in (("p", 1.0), ("d", 2.0)):
        pz = mass * (200 - t_ns) / 100
        results[key] = {
            "pz": pz,
            "px": mass * x,
            "py": mass * y,
            "ke": (pz * pz + x * x + y * y) / (2 * mass),
        }
    return results


with tempfile.TemporaryDirectory() as tmp:
    path = os.path.join(tmp, "run.vsk")
    write_vsk(
        path,
        [simulate_event(tag) for tag in range(3)],
        nsamples=NSAMPLES,
        sample_interval=DT,
        channels=[0, 1, 2],
        calibration=[{"baseline": BASELINE, "gain": GAIN}] * 3,
    )

    reader = VskReader(path)
    print(reader, "channels", reader.channels, "samples", reader.nsamples)
    with reader:
        for event in reader:
            hits = zip_to_hits(*find_hits(event))
            for hit in hits:
                hit["as_"] = interpretations(hit)
            pairs = combine(hits, 2)
            best = as_minsqsum(pairs)
            kept = filter_duphits(best)
            print(
                f"event {event['tag']}: {len(hits)} hits, {len(pairs)} pairs, "
                f"{len(kept)} pairs sharing no hit"
            )
            for pair in kept:
                ((key, result),) = pair["as_"].items()
                times = ", ".join(f"{h['t'] * 1e9:.0f} ns" for h in pair["comb"])
                print(
                    f"    hits at {times}: {key!r} with |p|^2 = "
                    f"{result['pz'] ** 2 + result['px'] ** 2 + result['py'] ** 2:.3f}"
                )
