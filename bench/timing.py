"""Side-by-side timing: interleaved repeats, median per call.

Every callable of a case runs in the same process, one sample after the
other, and the order rotates from repeat to repeat so that no callable always
runs in the wake of the same neighbour. A sample runs a callable `number`
times (calibrated so that a sample lasts at least `target` seconds) and keeps
every result alive until the clock has stopped: the time is that of building
the results, not of freeing them. The cyclic garbage collector is off while
samples run, for every callable alike.
"""

import gc
import statistics
import time


def _sample(fn, number):
    keep = [None] * number
    t0 = time.perf_counter()
    for i in range(number):
        keep[i] = fn()
    t1 = time.perf_counter()
    del keep
    return (t1 - t0) / number


def calibrate(fn, target):
    """The number of calls that lasts at least target seconds (at least 1)."""
    number = 1
    while True:
        elapsed = _sample(fn, number) * number
        if elapsed >= target or number >= 1 << 20:
            return number
        # Aim a little past the target so that one more step usually does.
        number = max(number * 2, int(number * 1.2 * target / max(elapsed, 1e-9)))


def compare(fns, repeats=5, target=0.02):
    """Median seconds per call of each callable in the dict fns."""
    names = list(fns)
    enabled = gc.isenabled()
    gc.disable()
    try:
        numbers = {name: calibrate(fns[name], target) for name in names}
        samples = {name: [] for name in names}
        for rep in range(repeats):
            shift = rep % len(names)
            for name in names[shift:] + names[:shift]:
                samples[name].append(_sample(fns[name], numbers[name]))
    finally:
        if enabled:
            gc.enable()
    return {name: statistics.median(samples[name]) for name in names}


def compare_passes(passes, repeats=5):
    """Median seconds of whole passes (each callable does its own work once)."""
    names = list(passes)
    enabled = gc.isenabled()
    gc.disable()
    try:
        samples = {name: [] for name in names}
        for rep in range(repeats):
            shift = rep % len(names)
            for name in names[shift:] + names[:shift]:
                t0 = time.perf_counter()
                passes[name]()
                samples[name].append(time.perf_counter() - t0)
    finally:
        if enabled:
            gc.enable()
    return {name: statistics.median(samples[name]) for name in names}
