"""Writes the seed inputs of the VSK decoder's fuzz run into tests/fuzz_corpus/.

Each seed is a small, valid file that reaches one part of the decoder; the
fuzzer mutates them from there. Run with the package installed:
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
        nsamples=16, channels=[0], calibration=[{"baseline": 3, "gain": 0.5}]),
    "mask13-three-channels": vsk_bytes(
        [(5, [[(0, [9])], [], [(15, [1])]])], nsamples=16, channels=[0, 2, 3]),
    "counts-zero-and-negative": vsk_bytes([(3, [0]), (4, [-2])], nsamples=8, channels=[1]),
    "overlapping-pulses": vsk_bytes([(6, [[(2, [1, 1, 1, 1]), (4, [7, 7, 7])]])],
                                    nsamples=8, channels=[0]),
    "gap-before-first-event": vsk_bytes([(8, [[(1, [2])]])], nsamples=4, channels=[0],
                                        header_length=80),
    "cut-inside-event": vsk_bytes([(9, [[(0, [1, 2, 3, 4])]])], nsamples=8, channels=[0])[:-3],
    "high-channel": vsk_bytes([(10, [[(0, [5, 6])]])], nsamples=4, channels=[31]),
}

if __name__ == "__main__":
    for name, data in SEEDS.items():
        (HERE / f"{name}.vsk").write_bytes(data)
        print(f"{name}.vsk: {len(data)} bytes")
