"""Inputs of the hit-module benchmarks: events of hits with analysis results."""

import random

# Interpretation names, as an analysis would key its results.
KEYS = ("H+", "C+", "N+", "O+")


def analysis(rng):
    return {
        "pz": rng.gauss(0.0, 5.0),
        "px": rng.gauss(0.0, 5.0),
        "py": rng.gauss(0.0, 5.0),
        "ke": rng.uniform(0.0, 20.0),
    }


def event_hits(n, nkeys, seed=1):
    """n hit dicts with distinct times, nkeys results each and a flag on every other hit."""
    rng = random.Random(seed)
    hits = []
    for i in range(n):
        h = {
            "t": 1000.0 + 37.5 * i + rng.random(),
            "x": rng.uniform(-40.0, 40.0),
            "y": rng.uniform(-40.0, 40.0),
            "as_": {k: analysis(rng) for k in KEYS[:nkeys]},
        }
        if i % 2 == 0:
            h["flag"] = rng.randrange(-5, 100)
        hits.append(h)
    return hits


def zip_arrays(n, seed=2):
    """Parallel lists t, x, y (floats) and flag (ints) of n hits."""
    rng = random.Random(seed)
    t = [1000.0 + 3.5 * i + rng.random() for i in range(n)]
    x = [rng.uniform(-40.0, 40.0) for _ in range(n)]
    y = [rng.uniform(-40.0, 40.0) for _ in range(n)]
    flag = [rng.randrange(0, 1 << 16) for _ in range(n)]
    return t, x, y, flag


# (n, r, keys per hit) of the combine cases.
COMBINE_CASES = ((8, 3, 2), (12, 2, 3), (20, 4, 1), (6, 3, 4))
