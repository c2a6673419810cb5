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
the hit time comes from a constant-fraction discriminator (korvane.edges),
which does not walk with the height; korvane.edges.match pairs each MCP edge
with its anode edges. Hits closer than a dead time after an earlier one are lost.

Breakup: two kinetic-energy-release (KER) components, isotropic, the pair
sharing the momentum of the parent molecule (a small thermal spread). Each
fragment is detected with the MCP's efficiency; random background ions come on
top.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, Dict, List, NamedTuple, Optional, Sequence, Tuple

import numpy as np
from numpy.typing import NDArray

from korvane import edges, hits, vsk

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
WINDOW = 150.0  # ns either side of an ion's nominal time of flight

EFFICIENCY = 0.6
BACKGROUND = 1.0  # mean random ions per event
KER_PEAKS = ((0.7, 10.5, 1.0), (0.3, 6.5, 0.8))  # (share, eV, width)
THERMAL = 2.0  # a.u., spread of the parent's momentum per axis


if TYPE_CHECKING:
    Array = NDArray[Any]


def flight_time_ns(mass_u: float, pz_au: Any = 0.0) -> Any:
    m, pz = mass_u * AMU, pz_au * AU_MOMENTUM
    return (np.sqrt(pz * pz + 2 * m * CHARGE * FIELD * LENGTH) - pz) / (CHARGE * FIELD) * 1e9


# ----------------------------------------------------------------------------- simulation


def simulate(
    rng: np.random.Generator, nevents: int
) -> Tuple[Array, Array, Array, Array, Array, Array]:
    """The recorded hits of `nevents` events, in event and time order: (event,
    t ns, x mm, y mm, label) arrays, the label 0 for the C+ of the event's
    breakup, 1 for its O+ and -1 for a background ion; and the KER per event
    where both fragments of its breakup were recorded (NaN elsewhere)."""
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
    return event, t, x, y, label, np.where(both, ker, np.nan)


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
    event, t, x, y, _, ker = simulate(rng, nevents)
    height = rng.gamma(4.0, 250.0, len(t)) + 200.0
    firsts, raws = [], []
    for share in (np.ones_like(x), 0.5 + x / ANODE, 0.5 + y / ANODE):
        first, raw = pulse_samples(rng, t, height * share)
        firsts.append(first)
        raws.append(raw)
    # One pulse per hit and channel, in file order: by event, then channel,
    # then time (a stable sort keeps each channel's hits in time order).
    channel = np.repeat(np.arange(3), len(t))
    order = np.lexsort((channel, np.tile(event, 3)))
    calibration = {c: (GAIN, float(BASELINE)) for c in range(3)}
    pulses = vsk.Pulses.from_arrays(
        np.tile(event, 3)[order],
        channel[order],
        np.concatenate(firsts)[order],
        np.concatenate(raws)[order],
        tags=np.arange(nevents),
        channels=[0, 1, 2],
        nsamples=NSAMPLES,
        calibration=calibration,
        sample_interval=DT,
    )
    info = {"fullscale": 2000, "offset": 0, "baseline": BASELINE, "gain": GAIN}
    vsk.write(path, pulses, vsk.Header(NSAMPLES, DT, [0, 1, 2], [info] * 3))
    return ker


def truth(nevents: int, seed: int) -> Tuple[Array, Array, Array]:
    """The simulated hits of write_run(path, nevents, seed): (event, t ns, label)."""
    event, t, _, _, label, _ = simulate(np.random.default_rng(seed), nevents)
    return event, t, label


def true_pairs(event: Array, t: Array, simulated: Tuple[Array, Array, Array]) -> Array:
    """Whether each kept pair (its event, and its members' times in ns, shape
    (n, 2)) is the C+ and the O+ of its event's breakup: each member is taken
    for the simulated hit of its event nearest in time (found hits lie within
    0.3 ns of theirs, and hits are at least a dead time apart)."""
    sim_event, sim_t, label = simulated
    key = sim_event * 1e4 + sim_t  # times are below 1e4 ns: one sorted key
    want = event[:, None] * 1e4 + t
    at = np.clip(np.searchsorted(key, want), 1, len(key) - 1)
    nearer = np.where(np.abs(key[at - 1] - want) < np.abs(key[at] - want), at - 1, at)
    labels = np.sort(label[nearer], axis=1)
    return np.all(labels == [0, 1], axis=1)  # type: ignore[no-any-return]


# ----------------------------------------------------------------------------- hit finding

# The edges of the three channels: a constant-fraction discriminator on the MCP
# (its time does not walk with the pulse height), the integral of each anode
# pulse for the charge division. The discriminator's own dead time only keeps
# one pulse from firing twice; it is shorter than the detector's.
CFD_DELAY = 2.0  # samples
EDGES: Dict[str, Any] = dict(
    method={0: "cfd", 1: "fraction", 2: "fraction"},
    fraction=FRACTION,
    delay=CFD_DELAY,
    threshold={0: 20.0, 1: 0.0, 2: 0.0},  # mV
    dead_time=5.0,  # samples
)
# A Gaussian pulse of width s (samples) crosses the CFD's zero this long before
# its peak: -(delay / 2 + s**2 ln(fraction) / delay) samples.
_S = SIGMA / (DT * 1e9)
CFD_OFFSET = -(CFD_DELAY / 2 + _S * _S * np.log(FRACTION) / CFD_DELAY) * DT * 1e9  # ns
MATCH_WINDOW = (-3.0, 3.0)  # samples between an MCP edge and its anode edges


def event_hits(e: Any) -> Tuple[Array, Array, Array, Array]:
    """Hit times (ns) and positions (mm) of a korvane.edges.Edges batch, with the
    per-event offsets of the hits. A hit is an MCP edge with an edge on each
    anode channel within MATCH_WINDOW; its position comes from the charges."""
    m = edges.match(e, 0, [1, 2], MATCH_WINDOW)
    keep = m.complete
    ref = m.reference[keep]
    q0 = e.integral[ref]
    q1, q2 = m.take(e.integral)[keep].T
    t = e.time[ref] * DT * 1e9 + CFD_OFFSET
    x = ANODE * (q1 / q0 - 0.5)
    y = ANODE * (q2 / q0 - 0.5)
    per_event = np.bincount(m.event[keep] - e.global_start, minlength=e.nevents)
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


def find_hits(e: Any) -> hits.Hits:
    """The per-batch step run on every partition: edges -> korvane.hits.Hits."""
    offsets, t, x, y = event_hits(e)
    results, mask = analyse(t, x, y)
    return hits.Hits(offsets, t, x, y, results, mask, KEYS)


def detector_image(h: Any, bins: int = 80) -> Array:
    """A 2-D histogram of all hit positions of a batch's Hits, on a fixed grid (mm)."""
    grid = np.linspace(-RADIUS, RADIUS, bins + 1)
    counts: Array = np.histogram2d(np.asarray(h.x), np.asarray(h.y), bins=(grid, grid))[0]
    return counts


# ----------------------------------------------------------------------------- one process

R = 2
PAIRS = {"C+,O+", "O+,C+"}
# The disjoint selection visits each event's pairs in ascending |sum p|**2, so
# that of two pairs sharing a hit the one closer to momentum balance is kept.
ORDER = "sqsum"


def batch_seed(seed: int, file_index: int, start: int) -> int:
    """The seed of one batch's disjoint selection, as korvane.dask derives it."""
    sequence = np.random.SeedSequence(seed, spawn_key=(file_index, start))
    return int(sequence.generate_state(1, np.uint32)[0])


class Kept(NamedTuple):
    """What the road keeps: per pair its sums (pz, px, py, ke), member
    positions and times, file index and event in its file, members (the
    hits' numbers in the run: rows of `hits`) and keys; every hit found, as
    one korvane.hits.Hits over the run's events; and the number of events."""

    sums: Array
    x: Array
    y: Array
    t: Array
    file: Array
    event: Array
    members: Array
    key: Array
    hits: hits.Hits
    nevents: int


_ROWS = ("sums", "x", "y", "t", "file", "event", "members", "key")


def select_batch(
    h: hits.Hits, file_index: int, start: int, seed: int, order: Optional[str] = ORDER
) -> Dict[str, Array]:
    """The pairs kept from one batch's hits (the events from `start` on of file
    `file_index`) as korvane.dask.select keeps them: per pair the C+/O+
    assignment of smallest |sum p|, then pairs sharing no hit, drawn with the
    batch's seed. `order`: "sqsum", or None for the plain random visiting order."""
    b = hits.best(h, R, None, PAIRS, threads=1)
    scores = None if order is None else b.sqsum
    b = b.select(hits.disjoint(b, seed=batch_seed(seed, file_index, start), order=scores))
    members = np.asarray(b.members)
    return {
        "sums": np.asarray(b.sums),
        "x": h.x[members],
        "y": h.y[members],
        "t": h.t[members],
        "file": np.full(len(b), file_index),
        "event": np.asarray(b.event) + start,
        "members": members,
        "key": np.asarray(b.key),
    }


def join(batches: List[Tuple[hits.Hits, Dict[str, Array]]]) -> Kept:
    """The batches' hits and kept pairs, in run order, as one Kept: the
    members count the hits of earlier batches first."""
    rows: Dict[str, List[Array]] = {k: [] for k in _ROWS}
    first = 0
    for h, kept in batches:
        for k in _ROWS:
            rows[k].append(kept[k] + first if k == "members" else kept[k])
        first += h.nhits
    parts = [h for h, _ in batches]
    counts = np.concatenate([np.diff(h.offsets) for h in parts])
    run = hits.Hits(
        np.concatenate([[0], np.cumsum(counts)]),
        np.concatenate([h.t for h in parts]),
        np.concatenate([h.x for h in parts]),
        np.concatenate([h.y for h in parts]),
        np.concatenate([h.results for h in parts]),
        np.concatenate([h.mask for h in parts]),
        KEYS,
    )
    columns = {k: np.concatenate(v) for k, v in rows.items()}
    return Kept(hits=run, nevents=run.nevents, **columns)


def select_serial(
    paths: List[str], step_size: int, seed: int, order: Optional[str] = ORDER
) -> Kept:
    """The road of korvane.dask.select(..., hits=True) in one process: every
    batch's edges found and its hits analysed once, the pairs kept, the hits
    joined over the run."""
    from korvane import vsk

    batches = []
    for file_index, path in enumerate(paths):
        with vsk.open(path) as f:
            for start in range(0, len(f), step_size):
                h = find_hits(f.edges(start, min(start + step_size, len(f)), **EDGES))
                batches.append((h, select_batch(h, file_index, start, seed, order)))
    return join(batches)


def event_range(h: hits.Hits, start: int, stop: int) -> hits.Hits:
    """The hits of events [start, stop) of `h`, numbered from 0."""
    lo, hi = int(h.offsets[start]), int(h.offsets[stop])
    return hits.Hits(
        h.offsets[start : stop + 1] - lo,
        h.t[lo:hi],
        h.x[lo:hi],
        h.y[lo:hi],
        h.results[lo:hi],
        h.mask[lo:hi],
        h.keys,
    )


def reselect(
    run: hits.Hits, counts: Sequence[int], step_size: int, seed: int, order: Optional[str]
) -> Kept:
    """The pairs kept again from the hits of a whole run (`run`, its events
    the run's in order; `counts`: the events of each file), batch by batch
    with the batches' seeds as select_serial keeps them, in another visiting
    `order`: no file is read and no hit found again."""
    batches = []
    entry = 0
    for file_index, n in enumerate(counts):
        for start in range(0, n, step_size):
            h = event_range(run, entry + start, entry + min(start + step_size, n))
            batches.append((h, select_batch(h, file_index, start, seed, order)))
        entry += n
    return join(batches)
