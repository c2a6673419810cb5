"""A simulated two-body breakup, CO2+ -> C+ + O+, in a time-of-flight spectrometer.

The physics, the detector and the analysis of ``analysis.py``, as plain numpy.

Spectrometer: the ions start at rest-ish in a uniform field E and fly a
length L to a detector at z = L. An ion of mass m, charge q and initial
momentum (px, py, pz) lands after

    t = (sqrt(pz**2 + 2 m q E L) - pz) / (q E)

at x = px t / m, y = py t / m. Inverted, a hit (t, x, y) measured under the
hypothesis of mass m gives

    pz = m L / t - q E t / 2,   px = m x / t,   py = m y / t.

Detector: a microchannel plate gives a fast pulse (channel 0) whose time is
the hit time; a charge-dividing anode shares the pulse's charge between
channels 1 and 2 in proportion to x and y, so x = D (Q1 / Q0 - 1/2) and
likewise y. The pulse heights vary from hit to hit, as an MCP's gain does, so
the hit time comes from a constant-fraction point, which does not walk with
the height. Hits closer than a dead time after an earlier one are lost.

Breakup: two kinetic-energy-release (KER) components, isotropic, the pair
sharing the momentum of the parent molecule (a small thermal spread). Each
fragment is detected with the MCP's efficiency; random background ions come on
top.
"""

from typing import Any, List, Tuple

import numpy as np
from numpy.typing import NDArray

from korvane import hits
from korvane.testing import write_vsk

# Units: SI inside the formulas; ns, mm, atomic units of momentum and eV outside.
AMU = 1.66053906660e-27  # kg
CHARGE = 1.602176634e-19  # C
AU_MOMENTUM = 1.99285191410e-24  # kg m / s
EV = 1.602176634e-19  # J

FIELD = 2.0e4  # V/m
LENGTH = 0.10  # m
ANODE = 100.0  # mm, the width the charge division spans
RADIUS = 40.0  # mm, the active detector radius
IONS = {"C+": 12.0, "O+": 16.0}  # mass in u; the two particle hypotheses
KEYS = tuple(IONS)

DT = 1e-9  # s per sample
NSAMPLES = 1600
BASELINE, GAIN = 20, 0.5  # ADC counts, mV per count
SIGMA = 1.5  # ns, pulse width
HALF = 7  # samples stored either side of a pulse's peak
DEAD_TIME = 20.0  # ns
FRACTION = 0.3
# A Gaussian pulse crosses FRACTION of its height this long before its peak.
CF_DELAY = SIGMA * np.sqrt(2 * np.log(1 / FRACTION))
WINDOW = 150.0  # ns either side of an ion's nominal time of flight

EFFICIENCY = 0.6
BACKGROUND = 1.0  # mean random ions per event
KER_PEAKS = ((0.7, 10.5, 1.0), (0.3, 6.5, 0.8))  # (share, eV, width)
THERMAL = 2.0  # a.u., spread of the parent's momentum per axis


Array = NDArray[Any]


def flight_time_ns(mass_u: float, pz_au: Any = 0.0) -> Any:
    m, pz = mass_u * AMU, pz_au * AU_MOMENTUM
    return (np.sqrt(pz * pz + 2 * m * CHARGE * FIELD * LENGTH) - pz) / (CHARGE * FIELD) * 1e9


# ----------------------------------------------------------------------------- simulation


def simulate(rng: np.random.Generator, nevents: int) -> Tuple[Array, Array, Array, Array, Array]:
    """The recorded hits of `nevents` events, in event and time order: (event,
    t ns, x mm, y mm) arrays, and the KER per event where both fragments of
    its breakup were recorded (NaN elsewhere)."""
    shares = np.array([w for w, _, _ in KER_PEAKS])
    peak = rng.choice(len(KER_PEAKS), size=nevents, p=shares / shares.sum())
    means, widths = (np.array([k[i] for k in KER_PEAKS]) for i in (1, 2))
    ker = np.maximum(rng.normal(means[peak], widths[peak]), 0.1)
    m1, m2 = IONS["C+"], IONS["O+"]
    p = np.sqrt(2 * m1 * m2 / (m1 + m2) * AMU * ker * EV) / AU_MOMENTUM
    direction = rng.normal(size=(nevents, 3))
    direction /= np.linalg.norm(direction, axis=1, keepdims=True)
    parent = rng.normal(0.0, THERMAL, (nevents, 3))

    parts = []
    for kind, (mass, sign) in enumerate(((m1, 1.0), (m2, -1.0))):
        pz, px, py = (sign * p[:, None] * direction + parent * mass / (m1 + m2)).T
        t = flight_time_ns(mass, pz)
        mm_per_au = AU_MOMENTUM / (mass * AMU) * t * 1e-6
        x, y = px * mm_per_au, py * mm_per_au
        seen = (rng.random(nevents) < EFFICIENCY) & (x * x + y * y < RADIUS * RADIUS)
        parts.append((np.flatnonzero(seen), t[seen], x[seen], y[seen], np.full(seen.sum(), kind)))
    nbg = rng.poisson(BACKGROUND, nevents)
    r, phi = RADIUS * np.sqrt(rng.random(nbg.sum())), 2 * np.pi * rng.random(nbg.sum())
    parts.append(
        (
            np.repeat(np.arange(nevents), nbg),
            rng.uniform(300.0, 1550.0, nbg.sum()),
            r * np.cos(phi),
            r * np.sin(phi),
            np.full(nbg.sum(), -1),
        )
    )
    columns = [np.concatenate(c) for c in zip(*parts)]
    order = np.lexsort((columns[1], columns[0]))
    event, t, x, y, label = (c[order] for c in columns)
    # A paralyzable dead time: a hit too soon after the one before it is lost.
    lost = np.zeros(len(t), dtype=bool)
    lost[1:] = (event[1:] == event[:-1]) & (t[1:] - t[:-1] < DEAD_TIME)
    event, t, x, y, label = event[~lost], t[~lost], x[~lost], y[~lost], label[~lost]
    both = (np.bincount(event[label == 0], minlength=nevents) > 0) & (
        np.bincount(event[label == 1], minlength=nevents) > 0
    )
    return event, t, x, y, np.where(both, ker, np.nan)


def pulse_samples(rng: np.random.Generator, t: Array, height: Array) -> Tuple[Array, Array]:
    """Stored pulses of the given peak times (ns) and heights: first sample
    indices and (n, 2 HALF + 1) raw samples, with noise."""
    center = t / (DT * 1e9)
    first = np.rint(center).astype(np.int64) - HALF
    n = first[:, None] + np.arange(2 * HALF + 1)
    shape = height[:, None] * np.exp(-0.5 * ((n - center[:, None]) / SIGMA) ** 2)
    raw = BASELINE + shape + rng.normal(0.0, 1.5, shape.shape)
    return first, np.clip(np.rint(raw), -32768, 32767).astype(np.int64)


def write_run(path: str, nevents: int, seed: int) -> Array:
    """Write one simulated VSK file; return the true KER per event (NaN without a pair)."""
    rng = np.random.default_rng(seed)
    event, t, x, y, ker = simulate(rng, nevents)
    height = rng.gamma(4.0, 250.0, len(t)) + 200.0
    channels = []
    for share in (np.ones_like(x), 0.5 + x / ANODE, 0.5 + y / ANODE):
        first, raw = pulse_samples(rng, t, height * share)
        channels.append(list(zip(first.tolist(), raw.tolist())))
    bounds = np.searchsorted(event, np.arange(nevents + 1)).tolist()
    events = [(i, [c[bounds[i] : bounds[i + 1]] for c in channels]) for i in range(nevents)]
    write_vsk(
        path,
        events,
        nsamples=NSAMPLES,
        sample_interval=DT,
        channels=[0, 1, 2],
        calibration=[{"baseline": BASELINE, "gain": GAIN}] * 3,
    )
    return ker


# ----------------------------------------------------------------------------- hit finding


def constant_fraction(
    values: Array, offset: Array, length: Array, first: Array, fraction: float = FRACTION
) -> Tuple[Array, Array]:
    """Per pulse: the sample position (fractional) where it first crosses `fraction`
    of its height, by linear interpolation, and its summed charge."""
    n = len(offset)
    if n == 0:
        return np.empty(0), np.empty(0)
    pulse = np.repeat(np.arange(n), length)
    pos = np.arange(len(values)) - np.repeat(offset, length)
    peak = np.maximum.reduceat(values, offset)
    level = fraction * peak
    above = np.where(values >= level[pulse], pos, np.iinfo(np.int64).max)
    # A pulse with no sample above its level (no positive peak) takes its last sample.
    i = offset + np.minimum(np.minimum.reduceat(above, offset), length - 1)
    j = np.maximum(i - 1, offset)
    rise = values[i] - values[j]
    step = np.divide(level - values[j], rise, out=np.zeros(n), where=rise > 0)
    crossing = first + (j - offset) + np.where(i > j, step, 0.0)
    return crossing, np.add.reduceat(values, offset)


def event_hits(pulses: Any) -> Tuple[Array, Array, Array, Array]:
    """Hit times (ns) and positions (mm) of a korvane.vsk Pulses batch, with the
    batch-local event of each hit. A hit needs one pulse on each of the three
    channels; an event whose channels disagree in pulse count keeps no hits."""
    nevents = len(pulses.tags)
    keep = pulses.length > 0
    event = pulses.event[keep] - pulses.entry_start
    channel = pulses.channel[keep]
    crossing, charge = constant_fraction(
        pulses.values, pulses.offset[keep], pulses.length[keep], pulses.first[keep]
    )
    counts = np.stack([np.bincount(event[channel == c], minlength=nevents) for c in (0, 1, 2)])
    good = (counts[0] == counts[1]) & (counts[0] == counts[2])
    rows = [np.flatnonzero((channel == c) & good[event]) for c in (0, 1, 2)]
    t = crossing[rows[0]] * DT * 1e9 + CF_DELAY
    x = ANODE * (charge[rows[1]] / charge[rows[0]] - 0.5)
    y = ANODE * (charge[rows[2]] / charge[rows[0]] - 0.5)
    per_event = np.where(good, counts[0], 0)
    offsets = np.concatenate([[0], np.cumsum(per_event)]).astype(np.int64)
    return offsets, t, x, y


def analyse(t: Array, x: Array, y: Array) -> Tuple[Array, Array]:
    """Per hit and hypothesis: (pz, px, py) in a.u. and kinetic energy in eV, and
    whether the hit lies in the hypothesis's time-of-flight window."""
    results = np.empty((len(t), len(KEYS), 4))
    mask = np.empty((len(t), len(KEYS)), dtype=bool)
    ts, xs, ys = t * 1e-9, x * 1e-3, y * 1e-3
    for k, key in enumerate(KEYS):
        m = IONS[key] * AMU
        with np.errstate(divide="ignore", invalid="ignore"):
            pz = (m * LENGTH / ts - CHARGE * FIELD * ts / 2) / AU_MOMENTUM
            px = m * xs / ts / AU_MOMENTUM
            py = m * ys / ts / AU_MOMENTUM
        p2 = (pz * pz + px * px + py * py) * AU_MOMENTUM**2
        results[:, k] = np.stack([pz, px, py, p2 / (2 * m) / EV], axis=1)
        mask[:, k] = np.abs(t - flight_time_ns(IONS[key])) < WINDOW
    return results, mask


def find_hits(pulses: Any) -> hits.Hits:
    """The per-batch step run on every partition: pulses -> korvane.hits.Hits."""
    offsets, t, x, y = event_hits(pulses)
    results, mask = analyse(t, x, y)
    return hits.Hits(offsets, t, x, y, results, mask, KEYS)


def detector_image(pulses: Any, bins: int = 80) -> Array:
    """A 2-D histogram of all hit positions of a batch, on a fixed grid (mm)."""
    _, _, x, y = event_hits(pulses)
    edges = np.linspace(-RADIUS, RADIUS, bins + 1)
    return np.histogram2d(x, y, bins=(edges, edges))[0]


# ----------------------------------------------------------------------------- one process

R = 2
PAIRS = {"C+,O+", "O+,C+"}


def batch_seed(seed: int, file_index: int, start: int) -> int:
    """The seed of one batch's disjoint selection, as korvane.dask derives it."""
    sequence = np.random.SeedSequence(seed, spawn_key=(file_index, start))
    return int(sequence.generate_state(1, np.uint32)[0])


def select_serial(
    paths: List[str], step_size: int, seed: int, with_image: bool = True
) -> Tuple[Array, Array, Array, Any, int]:
    """The road of korvane.dask.select in one process: the kept pairs' sums and
    member positions, and (`with_image`) the summed detector image."""
    from korvane import vsk

    sums: List[Array] = []
    xs: List[Array] = []
    ys: List[Array] = []
    image: Any = 0
    nevents = 0
    for file_index, path in enumerate(paths):
        with vsk.open(path) as f:
            for start in range(0, len(f), step_size):
                batch = f.pulses(start, min(start + step_size, len(f)))
                h = find_hits(batch)
                b = hits.best(h, R, None, PAIRS, threads=1)
                b = b.select(hits.disjoint(b, seed=batch_seed(seed, file_index, start)))
                members = np.asarray(b.members)
                sums.append(np.asarray(b.sums))
                xs.append(np.asarray(h.x)[members])
                ys.append(np.asarray(h.y)[members])
                if with_image:
                    image = image + detector_image(batch)
                nevents += len(batch.tags)
    return np.concatenate(sums), np.concatenate(xs), np.concatenate(ys), image, nevents
