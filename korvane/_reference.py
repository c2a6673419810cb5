"""The hit and edge operations in plain Python (itertools, dicts and lists).

The same rules as ``korvane.tessal``, written out: what a careful user would
write without the extension module, the baseline of the benchmarks and the
statement of the rules the tests compare against. Results are of equal value,
as new dicts and lists (the caller's objects are not shared with the result,
except for the immutable floats, ints and strings). Where the extension's
results depend on the iteration order of its hash maps, these functions follow
the order of the Python dicts instead.

The last section does the same for ``korvane.edges``: the discriminators
sample by sample over the dense waveform of each channel (returning numpy
columns), the nearest-edge matching edge by edge, and the vectorised numpy
constant-fraction step the analysis example used before the edge finder.

Example::

    from korvane import _reference

    pairs = _reference.combine(hits, 2)
    best = _reference.as_minsqsum(pairs)
"""

import itertools
import math
import random

import numpy as np

_RESULT_KEYS = ("pz", "px", "py", "ke")


def _copy_analysis(as_):
    return {
        key: {"pz": a["pz"], "px": a["px"], "py": a["py"], "ke": a["ke"]} for key, a in as_.items()
    }


def _copy_hit(h):
    d = {"t": h["t"], "x": h["x"], "y": h["y"], "as_": _copy_analysis(h.get("as_", {}))}
    if "flag" in h:
        d["flag"] = h["flag"]
    return d


def _copy_combined(c, as_):
    d = {"comb": [_copy_hit(h) for h in c["comb"]], "as_": as_}
    if "flag" in c:
        d["flag"] = c["flag"]
    return d


def zip_to_hits(t, x, y, flag=None):
    if flag is None:
        return [{"t": a, "x": b, "y": c, "as_": {}} for a, b, c in zip(t, x, y)]
    return [{"t": a, "x": b, "y": c, "as_": {}, "flag": f} for a, b, c, f in zip(t, x, y, flag)]


def combine(hits, r, white_list=None, clashes=None):
    """Every r-combination of the usable hits with the summed result of every
    key choice. clashes: if a list, it receives (combination index, key,
    result) for each result formed under a key already taken; the entry
    formed first keeps the key."""
    if white_list is None:
        kept = [h for h in hits if h.get("as_")]
    else:
        kept = [h for h in hits if any(k in white_list for k in h.get("as_", {}))]
    if r < 0 or r > len(kept):
        return []
    if r == 0:
        raise IndexError("basic_string::erase")
    # Each kept hit's entries, listed once; product varies the last member
    # fastest, so the members are taken in reverse to vary the first fastest.
    entries = [list(h["as_"].items()) for h in kept]
    out = []
    for members in itertools.combinations(range(len(kept)), r):
        as_ = {}
        for choice in itertools.product(*[entries[j] for j in reversed(members)]):
            choice = choice[::-1]
            key = ",".join([k for k, _ in choice])
            pz = px = py = ke = 0.0
            for _, a in choice:
                pz += a["pz"]
                px += a["px"]
                py += a["py"]
                ke += a["ke"]
            result = {"pz": pz, "px": px, "py": py, "ke": ke}
            if key not in as_:
                as_[key] = result
            elif clashes is not None:
                clashes.append((len(out), key, result))
        d = {"comb": [_copy_hit(kept[j]) for j in members], "as_": as_}
        flags = [kept[j]["flag"] for j in members if "flag" in kept[j]]
        if flags:
            d["flag"] = max(flags)
        out.append(d)
    return out


def _minsqsum_key(as_, white_list):
    found = None
    smallest = 0.0
    for key, a in as_.items():
        if white_list is not None and key not in white_list:
            continue
        s = (a["pz"] * a["pz"] + a["px"] * a["px"]) + a["py"] * a["py"]
        if found is None or s < smallest:
            found, smallest = key, s
    return found


def as_minsqsum(hits, white_list=None):
    out = []
    for c in hits:
        key = _minsqsum_key(c["as_"], white_list)
        if key is not None:
            out.append(_copy_combined(c, _copy_analysis({key: c["as_"][key]})))
    return out


def filter_duphits(hits, rng=random):
    index = list(range(len(hits)))
    rng.shuffle(index)
    pool = set()
    where = [False] * len(hits)
    for i in index:
        times = [h["t"] for h in hits[i]["comb"]]
        # A NaN time matches nothing, not even itself.
        if any(t in pool for t in times if t == t):
            continue
        where[i] = True
        pool.update(t for t in times if t == t)
    return [_copy_combined(c, _copy_analysis(c["as_"])) for c, keep in zip(hits, where) if keep]


# ---- edges ------------------------------------------------------------------

EDGE_COLUMNS = ("event", "channel", "time", "amplitude", "integral", "pulse")
_EDGE_DTYPES = ("int64", "int32", "float64", "float64", "float64", "int64")


def edges_fraction_numpy(values, offset, length, first, fraction=0.3):
    """Per pulse: the sample position (fractional) where it first crosses `fraction`
    of its height, by linear interpolation, and its summed charge.

    The vectorised step of the analysis example: `values` are the float64
    values of the pulses, `offset`, `length` and `first` those of pulses of
    length 1 or more. A pulse with no sample at or above its level takes its
    last sample (the edge finder gives no edge there)."""
    n = len(offset)
    if n == 0:
        return np.empty(0), np.empty(0)
    pulse = np.repeat(np.arange(n), length)
    pos = np.arange(len(values)) - np.repeat(offset, length)
    peak = np.maximum.reduceat(values, offset)
    level = fraction * peak
    above = np.where(values >= level[pulse], pos, np.iinfo(np.int64).max)
    i = offset + np.minimum(np.minimum.reduceat(above, offset), length - 1)
    j = np.maximum(i - 1, offset)
    rise = values[i] - values[j]
    step = np.divide(level - values[j], rise, out=np.zeros(n), where=rise > 0)
    crossing = first + (j - offset) + np.where(i > j, step, 0.0)
    return crossing, np.add.reduceat(values, offset)


def _of_channel(value, channel):
    """A parameter's value for one channel: the number itself or the dict's entry."""
    if isinstance(value, dict):
        return value[channel]
    return value


def _pulse_values(pulses, row, pg, baseline):
    o, n = int(pulses.offset[row]), int(pulses.length[row])
    return [pg * (float(x) - baseline) for x in pulses.samples[o : o + n].tolist()]


def _sum(values):
    """The exactly rounded sum of the values; inf or NaN where they hold one."""
    values = [float(x) for x in values]
    if all(math.isfinite(x) for x in values):
        return math.fsum(values)
    return float(np.sum(values))


def _fraction_edges(pulses, rows, values, f, threshold, dead_time):
    """(time, amplitude, integral, row) of the "fraction" edges of one channel.
    Integrals are exactly rounded sums (math.fsum) of the calibrated values."""
    found = []
    for row in rows:
        v = values[row]
        if not v:
            continue
        peak = max(v)
        if peak < threshold:
            continue
        level = f * peak
        i = next((i for i, x in enumerate(v) if x >= level), None)
        if i is None:
            continue
        first = int(pulses.first[row])
        if i == 0:
            time = float(first)
        else:
            time = first + (i - 1) + (level - v[i - 1]) / (v[i] - v[i - 1])
        found.append((time, peak, _sum(v), row))
    # Time order, edges whose time is not a number last; equal times by row.
    found.sort(
        key=lambda edge: (math.isnan(edge[0]), 0.0 if math.isnan(edge[0]) else edge[0], edge[3])
    )
    kept = []
    for edge in found:
        if kept and edge[0] - kept[-1][0] < dead_time:
            continue
        kept.append(edge)
    return kept


def _dense(pulses, rows, values, nsamples):
    """The channel's dense signal, which samples the pulses cover and which row
    wrote each sample last."""
    v = np.zeros(nsamples)
    covered = np.zeros(nsamples, dtype=bool)
    owner = np.full(nsamples, -1, dtype=np.int64)
    for row in rows:
        if values[row]:
            a = int(pulses.first[row])
            b = a + len(values[row])
            v[a:b] = values[row]
            covered[a:b] = True
            owner[a:b] = row
    return v.tolist(), covered.tolist(), owner.tolist()


def _reach(pulses, rows, nsamples, tail):
    """The merged spans [first, first + length + tail) of the channel's pulses,
    cut at nsamples; spans that touch or overlap merge."""
    spans = sorted(
        (int(pulses.first[r]), min(nsamples, int(pulses.first[r]) + int(pulses.length[r]) + tail))
        for r in rows
        if pulses.length[r] > 0
    )
    merged = []
    for start, end in spans:
        if merged and start <= merged[-1][1]:
            merged[-1][1] = max(merged[-1][1], end)
        else:
            merged.append([start, end])
    return merged


def _runs(covered):
    """The maximal runs [R0, R1) of covered samples."""
    runs = []
    j = 0
    while j < len(covered):
        if covered[j]:
            start = j
            while j < len(covered) and covered[j]:
                j += 1
            runs.append((start, j))
        else:
            j += 1
    return runs


def _containing(intervals, j):
    for start, end in intervals:
        if start <= j < end:
            return start, end
    raise AssertionError("sample %d lies in no interval" % j)


def _scan_edges(pulses, rows, values, nsamples, method, f, delay, threshold, walk, dead_time):
    """(time, amplitude, integral, row) of the "cfd" or "threshold" edges of one channel."""
    v, covered, owner = _dense(pulses, rows, values, nsamples)
    reach = _reach(pulses, rows, nsamples, math.ceil(delay) if method == "cfd" else 0)
    whole = math.floor(delay)
    phi = delay - whole

    def at(j):
        return v[j] if j >= 0 else 0.0

    def s(j):
        if j < 0:
            return 0.0
        if phi == 0:
            vd = at(j - whole)
        else:
            vd = (1 - phi) * at(j - whole) + phi * at(j - whole - 1)
        return vd - f * v[j]

    ready, dead, wait = "ready", "dead", "wait"
    mode, lo, j, t = ready, 0, 0, 0.0
    found = []  # (a, e, time, amplitude, row)
    while j < nsamples:
        if mode == dead:
            if v[j] < threshold and j >= t + dead_time:
                mode, lo = ready, j + 1
            j += 1
            continue
        if mode == wait:
            if v[j] < threshold:
                mode, lo = ready, j + 1
            j += 1
            continue
        if not v[j] >= threshold:  # NaN never arms
            j += 1
            continue
        a = j
        a0, a1 = _containing(reach, a)
        if method == "threshold":
            k = a
            time = (a - 1) + (threshold - at(a - 1)) / (v[a] - at(a - 1))
        else:
            k = None
            if s(a) < walk:
                k = next((i for i in range(a + 1, a1) if s(i) >= walk), None)
            else:
                k = a
                while k > max(lo, a0) and s(k - 1) >= walk:
                    k -= 1
                if s(k - 1) >= walk:
                    k = None
            if k is None:
                mode = wait
                j = a + 1
                continue
            time = (k - 1) + (walk - s(k - 1)) / (s(k) - s(k - 1))
        e = a + 1
        while e < nsamples and v[e] >= threshold:
            e += 1
        found.append((a, e, time, max(v[a:e]), owner[a]))
        mode, t = dead, time
        j = max(a, k)

    # The integrals: the edges of one run of covered samples share it, each
    # from the previous one's fall below threshold to its own, the last to the
    # end of the run.
    runs = _runs(covered)
    edges = []
    for n, (a, e, time, amplitude, row) in enumerate(found):
        r0, r1 = _containing(runs, a)
        start = found[n - 1][1] if n > 0 and found[n - 1][0] >= r0 else r0
        last = n + 1 == len(found) or found[n + 1][0] >= r1
        edges.append((time, amplitude, _sum(v[start : r1 if last else e]), row))
    return edges


def find_edges(
    pulses,
    method="cfd",
    fraction=0.3,
    delay=None,
    threshold=None,
    walk=0.0,
    dead_time=0.0,
    polarity=1,
    channels=None,
):
    """The edges of a ``korvane.vsk.Pulses`` batch, as ``korvane.edges.find``
    finds them: a dict of numpy columns ``event, channel, time, amplitude,
    integral, pulse`` ordered by event, channel (in the batch's order) and
    time. Every parameter is a number (``method`` a str) or a dict naming it
    per channel; a missing ``delay`` is 0 and a missing ``threshold`` 0 (what
    "fraction" takes; the other methods need both given)."""
    if channels is None:
        chans = list(pulses.channels)
    else:
        wanted = {int(channels)} if isinstance(channels, int) else {int(c) for c in channels}
        chans = [c for c in pulses.channels if c in wanted]
    rows_of = {}  # event -> channel -> rows in batch order
    for row, (event, channel) in enumerate(zip(pulses.event.tolist(), pulses.channel.tolist())):
        rows_of.setdefault(event, {}).setdefault(channel, []).append(row)
    out = {name: [] for name in EDGE_COLUMNS}
    for event in sorted(rows_of):
        for c in chans:
            rows = rows_of[event].get(c, [])
            m = _of_channel(method, c)
            f = float(_of_channel(fraction, c))
            d = _of_channel(delay, c)
            d = 0.0 if d is None else float(d)
            t = _of_channel(threshold, c)
            if t is None:
                if m != "fraction":
                    raise ValueError("threshold: method %r needs one (channel %d)" % (m, c))
                t = 0.0
            t = float(t)
            gain, baseline = pulses.calibration[c]
            pg = _of_channel(polarity, c) * float(gain)
            values = {row: _pulse_values(pulses, row, pg, float(baseline)) for row in rows}
            g = float(_of_channel(dead_time, c))
            if m == "fraction":
                edges = _fraction_edges(pulses, rows, values, f, t, g)
            elif m in ("cfd", "threshold"):
                w = float(_of_channel(walk, c))
                edges = _scan_edges(pulses, rows, values, pulses.nsamples, m, f, d, t, w, g)
            else:
                raise ValueError("method: %r is none of the methods (channel %d)" % (m, c))
            for time, amplitude, integral, row in edges:
                for name, value in zip(EDGE_COLUMNS, (event, c, time, amplitude, integral, row)):
                    out[name].append(value)
    return {
        name: np.array(out[name], dtype=dtype) for name, dtype in zip(EDGE_COLUMNS, _EDGE_DTYPES)
    }


def match_edges(event, channel, time, reference, others, windows):
    """For each edge of channel `reference` (in row order), the row of the
    nearest edge of the same event on each channel of `others` whose time
    lies in [t + low, t + high] (windows: one (low, high) per channel of
    others), the earlier of two equally near, -1 for none. Returns the
    reference rows, their events and the (m, len(others)) rows."""
    ref_rows = [i for i, c in enumerate(channel.tolist()) if c == reference]
    rows = []
    for i in ref_rows:
        t = float(time[i])
        line = []
        for c, (low, high) in zip(others, windows):
            best = -1
            for k in range(len(time)):
                if event[k] != event[i] or channel[k] != c:
                    continue
                if not t + low <= time[k] <= t + high:
                    continue
                if best < 0 or abs(time[k] - t) < abs(time[best] - t):
                    best = k
                elif abs(time[k] - t) == abs(time[best] - t) and time[k] < time[best]:
                    best = k
            line.append(best)
        rows.append(line)
    return (
        np.array(ref_rows, dtype=np.int64),
        np.asarray(event, dtype=np.int64)[ref_rows],
        np.array(rows, dtype=np.int64).reshape(len(ref_rows), len(others)),
    )
