"""Builders and shared values of the tests: one definition of each.

``ah``, ``hit`` and ``combined`` build record dicts in the form the hit module
returns them (floats, ``as_`` always present, ``flag`` only when given);
``canon`` compares such results bit for bit. ``StrSub`` is a ``str`` subclass
for the places that must or must not take one; ``CALIB3`` the calibration of
three channel records; ``random_pulse_events`` events of random pulses for
the VSK writer.
"""

import numpy as np


def ah(pz, px, py, ke):
    return {"pz": float(pz), "px": float(px), "py": float(py), "ke": float(ke)}


def hit(t, as_=None, flag=None, x=0.0, y=0.0):
    h = {"t": float(t), "x": float(x), "y": float(y), "as_": as_ or {}}
    if flag is not None:
        h["flag"] = flag
    return h


def combined(comb, as_, flag=None):
    c = {"comb": comb, "as_": as_}
    if flag is not None:
        c["flag"] = flag
    return c


def canon(obj):
    """Floats by their repr (NaN equals NaN, -0.0 differs from 0.0); dicts
    compare without regard to their order."""
    if isinstance(obj, float):
        return repr(obj)
    if isinstance(obj, dict):
        return {k: canon(v) for k, v in obj.items()}
    if isinstance(obj, list):
        return [canon(v) for v in obj]
    return obj


# The example event: A with two interpretations, B and D with one, C with none.
A = hit(1, {"p": ah(1, 0, 0, 1), "d": ah(2, 0, 0, 4)}, flag=2)
B = hit(2, {"p": ah(0, 1, 0, 1)})
C = hit(3, {}, flag=7)
D = hit(4, {"p": ah(0, 0, 1, 1)}, flag=5)


class StrSub(str):
    pass


# Three channel records with every field set: int16 extremes, negative and
# inexact gains.
CALIB3 = [
    {"fullscale": 2047, "offset": -3, "gain": 0.5, "baseline": 100},
    {"fullscale": -1, "offset": 32767, "gain": -1.5e-3, "baseline": 32767},
    {"fullscale": 5, "offset": -32768, "gain": 1 / 3, "baseline": -32768},
]


def random_pulse_events(n, nchannels, nsamples, seed, pulses=4, length=12, first_tag=0):
    """``n`` events for the VSK writer, each channel with fewer than ``pulses``
    pulses of fewer than ``length`` random int16 samples at random places;
    tags count from ``first_tag``. Pulses of a channel may overlap."""
    rng = np.random.default_rng(seed)
    out = []
    for tag in range(n):
        sections = []
        for _ in range(nchannels):
            section = []
            for _ in range(int(rng.integers(0, pulses))):
                size = int(rng.integers(0, length))
                first = int(rng.integers(0, nsamples - size + 1))
                section.append((first, rng.integers(-32768, 32768, size).tolist()))
            sections.append(section)
        out.append((first_tag + tag, sections))
    return out
