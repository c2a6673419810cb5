"""Writes the seed inputs of the VSK fuzz runs into tests/fuzz_corpus/.

Each seed is a small file that reaches one part of the stream decoder
(fuzz_vsk_format.cpp) or of the indexed core (fuzz_vsk_index.cpp); the fuzzer
mutates them from there. The indexed core's target also reads its settings
from a file's last bytes, backwards: the last sample of
"full-waveforms-repeated" sets a small scan budget, and the one before it
(0x54FF: "T" and 255) has the events repeated to 775 KiB, which the batch
decoders split among three threads. Run with the package installed:
``python tests/cpp/make_fuzz_corpus.py``.
"""

import pathlib

from korvane.testing import vsk_bytes

HERE = pathlib.Path(__file__).resolve().parents[1] / "fuzz_corpus"

SEEDS = {
    "header-only": vsk_bytes([], nsamples=16, channels=[0]),
    "no-used-channel": vsk_bytes([(7, [])], nsamples=16, channels=[], nchannels=4, mask=0),
    "one-channel-pulses": vsk_bytes(
        [(1, [[(0, [1, 2, 3]), (10, [-4, 5])]]), (2, [[(3, [32767, -32768])]])],
        nsamples=16,
        channels=[0],
        calibration=[{"baseline": 3, "gain": 0.5}],
    ),
    "mask13-three-channels": vsk_bytes(
        [(5, [[(0, [9])], [], [(15, [1])]])], nsamples=16, channels=[0, 2, 3]
    ),
    "counts-zero-and-negative": vsk_bytes([(3, [0]), (4, [-2])], nsamples=8, channels=[1]),
    "overlapping-pulses": vsk_bytes(
        [(6, [[(2, [1, 1, 1, 1]), (4, [7, 7, 7])]])], nsamples=8, channels=[0]
    ),
    "gap-before-first-event": vsk_bytes(
        [(8, [[(1, [2])]])], nsamples=4, channels=[0], header_length=80
    ),
    "cut-inside-event": vsk_bytes([(9, [[(0, [1, 2, 3, 4])]])], nsamples=8, channels=[0])[:-3],
    "high-channel": vsk_bytes([(10, [[(0, [5, 6])]])], nsamples=4, channels=[31]),
    # The seeds of the indexed core: a large file of full waveforms on two
    # channels, events read before one whose pulse lies outside its waveform,
    # a last event of no channel cut in its horpos (an event of its tag alone),
    # and pulses at the edges of the waveform (one of length 0 far outside).
    "full-waveforms-repeated": vsk_bytes(
        [
            (e, [[(0, [100 * e + j for j in range(32)])], [(0, [-50 * e - j for j in range(32)])]])
            for e in range(1, 3)
        ]
        + [(3, [[(0, list(range(32)))], [(0, [7] * 30 + [0x54FF, 0x0305])]])],
        nsamples=32,
        channels=[0, 1],
        calibration=[{"baseline": 10, "gain": 0.25}, {"baseline": -3, "gain": -1.5}],
    ),
    "pulse-outside-after-events": vsk_bytes(
        [(1, [[(0, [1, 2])]]), (2, [[(6, [3, 4])]]), (3, [[(7, [5, 6])]])],
        nsamples=8,
        channels=[0],
    ),
    "tag-only-last-event": vsk_bytes(
        [(1, []), (2, []), (3, [])], nsamples=4, channels=[], nchannels=2, mask=0
    )[:-5],
    "pulses-at-waveform-edges": vsk_bytes(
        [(4, [[(0, [9]), (1000000, [], 0), (15, [-9])], [(14, [1, 2]), (-7, [], 0)]])],
        nsamples=16,
        channels=[1, 2],
    ),
}

if __name__ == "__main__":
    for name, data in SEEDS.items():
        (HERE / f"{name}.vsk").write_bytes(data)
        print(f"{name}.vsk: {len(data)} bytes")
