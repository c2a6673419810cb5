"""The reader benchmarks: korvane.brevik against the numpy reader and the floor."""

import os

import numpy as np

import floor
import growth
import numpy_vsk
import timing
import vsk_files
from korvane.brevik import VskReader

# Events compared value for value between korvane and the numpy reader.
_CHECKED = 200


def korvane_pass(path):
    n = 0
    with VskReader(path) as reader:
        for _ in reader:
            n += 1
    return n


def numpy_pass(path):
    n = 0
    for _ in numpy_vsk.NumpyVskReader(path):
        n += 1
    return n


def check_same_events(path):
    with VskReader(path) as reader:
        for i, (a, b) in enumerate(zip(reader, numpy_vsk.NumpyVskReader(path))):
            if i == _CHECKED:
                break
            if (
                list(a) != list(b)
                or a["tag"] != b["tag"]
                or not all(np.array_equal(a[key], b[key]) for key in list(a)[1:])
            ):
                raise AssertionError("korvane and the numpy reader disagree on event %d" % i)


def measure(tmp, scale, repeats):
    rows = []
    for layout in (vsk_files.WIDE, vsk_files.PULSE_HEAVY):
        path = os.path.join(tmp, layout.name + ".vsk")
        nevents = vsk_files.write(layout, path, max(1, round(layout.nevents * scale)))
        check_same_events(path)
        if korvane_pass(path) != nevents or numpy_pass(path) != nevents:
            raise AssertionError("a reader missed events of " + path)
        k = len(layout.channels)
        t = timing.compare_passes(
            {
                "korvane": lambda: korvane_pass(path),
                "numpy": lambda: numpy_pass(path),
                "floor": lambda: floor.floor_pass(path, nevents, k, layout.nsamples),
            },
            repeats,
        )
        t.update(
            name="%s (%d events, %.0f MB)" % (layout.name, nevents, os.path.getsize(path) / 1e6),
            nevents=nevents,
            speedup_target=layout is vsk_files.PULSE_HEAVY,
        )
        rows.append(t)
        os.remove(path)
    return rows


def reader_peak_memory(tmp, scale):
    """Peak RSS (KiB) reading a wide file and one 10 times as long, each in a
    fresh interpreter: (short, long, events of short, events of long)."""
    layout = vsk_files.WIDE
    nlong = max(10, round(layout.nevents * scale))
    nshort = nlong // 10
    long_path = os.path.join(tmp, "long.vsk")
    short_path = os.path.join(tmp, "short.vsk")
    vsk_files.write(layout, long_path, nlong, short_path, nshort)
    short = growth.peak_rss_kib(short_path)
    long_ = growth.peak_rss_kib(long_path)
    os.remove(long_path)
    os.remove(short_path)
    return short, long_, nshort, nlong
