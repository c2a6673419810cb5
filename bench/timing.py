"""Side-by-side timing: interleaved repeats, median per call.

Every callable of a case runs in the same process, one sample after the
other, and the order rotates from repeat to repeat so that no callable always
runs in the wake of the same neighbour. A sample runs a callable `number`
times (calibrated so that a sample lasts at least `target` seconds) and keeps
every result alive until the clock has stopped: the time is that of building
the results, not of freeing them. The cyclic garbage collector is on while
samples run, as it is in a user's script, unless a caller asks for it off;
either way it is the same for every callable of a case, and its state is
restored afterwards.
"""

import contextlib
import gc
import statistics
import time


# Whether compare and compare_passes time with the collector on, unless told.
GC_ON = True


@contextlib.contextmanager
def collector(on=None):
    """The cyclic garbage collector switched on (or off) for the block;
    None: as GC_ON says."""
    on = GC_ON if on is None else on
    enabled = gc.isenabled()
    (gc.enable if on else gc.disable)()
    try:
        yield
    finally:
        (gc.enable if enabled else gc.disable)()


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


def compare(fns, repeats=5, target=0.02, gc_on=None):
    """Median seconds per call of each callable in the dict fns."""
    names = list(fns)
    with collector(gc_on):
        numbers = {name: calibrate(fns[name], target) for name in names}
        samples = {name: [] for name in names}
        for rep in range(repeats):
            shift = rep % len(names)
            for name in names[shift:] + names[:shift]:
                samples[name].append(_sample(fns[name], numbers[name]))
    return {name: statistics.median(samples[name]) for name in names}


def compare_collector(fn, repeats=5, target=0.02):
    """Median seconds per call of fn with the collector on and with it off,
    samples of the two interleaved: a dict with the keys "on" and "off"."""
    with collector(True):
        number = calibrate(fn, target)
    samples = {True: [], False: []}
    for rep in range(repeats):
        for on in ((True, False) if rep % 2 == 0 else (False, True)):
            with collector(on):
                samples[on].append(_sample(fn, number))
    return {"on": statistics.median(samples[True]), "off": statistics.median(samples[False])}


def compare_passes(passes, repeats=5, gc_on=None):
    """Median seconds of whole passes (each callable does its own work once)."""
    names = list(passes)
    with collector(gc_on):
        samples = {name: [] for name in names}
        for rep in range(repeats):
            shift = rep % len(names)
            for name in names[shift:] + names[:shift]:
                t0 = time.perf_counter()
                passes[name]()
                samples[name].append(time.perf_counter() - t0)
    return {name: statistics.median(samples[name]) for name in names}
