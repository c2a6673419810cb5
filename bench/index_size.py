"""Time and peak memory of indexing a large VSK file, in a child process each.

Two files of about 1 GB (set with --gb) are written to a scratch directory:
"typical" (4 used channels, two 100-sample pulses per channel and event, about
1.7 kB per event) and "many-channels" (32 used channels with no pulses, 76-byte
events: the index's worst case, 396 bytes per event). Each is opened in a
fresh interpreter and indexed with ``len(f)``; the child reports the scan's
wall time and its peak resident memory (ru_maxrss) against the same
interpreter's peak after importing korvane.vsk without opening a file.

    python bench/index_size.py [--gb 1] [--dir /tmp]
"""

import argparse
import json
import os
import pathlib
import subprocess
import sys
import tempfile

import numpy as np

from korvane.testing import vsk_bytes

CHILD = r"""
import json, resource, sys, time
import korvane.vsk as vsk
base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
t0 = time.perf_counter()
try:
    with vsk.open(sys.argv[1], max_index_bytes=int(sys.argv[2])) as f:
        n = len(f)
    error = None
except ValueError as e:
    n, error = None, str(e).split(": ", 1)[1][:160]
dt = time.perf_counter() - t0
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(json.dumps(dict(events=n, seconds=dt, peak_mb=(peak - base) / 1024, error=error)))
"""


def event_bytes(channels: int, pulses: int, length: int, rng: np.random.Generator) -> bytes:
    out = bytearray(np.int32(7).tobytes() + bytes(8))
    for _ in range(channels):
        out += np.int16(pulses).tobytes()
        for p in range(pulses):
            out += np.array([p * 2 * length, length], "<i4").tobytes()
            out += rng.integers(-100, 100, length).astype("<i2").tobytes()
    return bytes(out)


def write(path: pathlib.Path, channels: int, pulses: int, length: int, gb: float) -> int:
    rng = np.random.default_rng(1)
    head = vsk_bytes([], nsamples=4 * pulses * length + 1, channels=list(range(channels)))
    one = event_bytes(channels, pulses, length, rng)
    n = int(gb * 1e9) // len(one)
    block = one * 4096
    with open(path, "wb") as f:
        f.write(head)
        for _ in range(n // 4096):
            f.write(block)
        f.write(one * (n % 4096))
    return n


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--gb", type=float, default=1.0)
    ap.add_argument("--dir", default=tempfile.gettempdir())
    args = ap.parse_args()
    cases = [("typical", 4, 2, 100), ("many-channels", 32, 0, 0)]
    with tempfile.TemporaryDirectory(dir=args.dir) as scratch:
        for name, channels, pulses, length in cases:
            path = pathlib.Path(scratch) / (name + ".vsk")
            n = write(path, channels, pulses, length, args.gb)
            size = os.path.getsize(path)
            index = n * (12 + 12 * channels)
            for limit in (4 << 30, 2 * index):
                run = subprocess.run(
                    [sys.executable, "-c", CHILD, str(path), str(limit)],
                    capture_output=True,
                    text=True,
                    check=True,
                )
                r = json.loads(run.stdout)
                print(
                    "%-14s %6.2f GB %10d events  index %6.0f MB  max_index_bytes %5.2f GiB: "
                    "%6.2f s, peak +%6.0f MB%s"
                    % (
                        name,
                        size / 1e9,
                        n,
                        index / 1e6,
                        limit / 2**30,
                        r["seconds"],
                        r["peak_mb"],
                        "" if r["error"] is None else "  refused: " + r["error"],
                    ),
                    flush=True,
                )
            path.unlink()


if __name__ == "__main__":
    main()
