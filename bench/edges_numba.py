"""Hand-written numba kernels of the edge finders, as baselines: one loop over
the stored pulses of a ``korvane.vsk.Pulses`` batch, straight from its int16
``samples`` (with ``offset``, ``length`` and ``first``) and the per-channel
gain and baseline, as a user would write them. Imported only when numba is
installed.

- ``fraction``: the fraction-of-peak edge of every stored pulse, as
  ``korvane.edges`` describes it (peak, level = fraction * peak, the first
  sample at or above the level, linear interpolation, the pulse's integral),
  without the dead time (the benchmark runs with none).
- ``cfd``: a constant-fraction discriminator run on each stored pulse alone
  (the signal 0 outside it): ``s[j] = v[j - delay] - fraction * v[j]`` with a
  whole delay, armed where ``v`` reaches the threshold, the edge at the
  interpolated upward crossing of ``s`` through ``walk`` (searched up to
  ``delay`` samples past the pulse's end), armed again where ``v`` falls
  below the threshold after the dead time. The amplitude is the largest ``v``
  from arming until that fall; an edge's integral runs from the previous
  edge's fall (or the pulse's start) to its own fall, the pulse's last edge
  taking the rest of the pulse.

Both return the edge columns (event, channel, time, amplitude, integral,
pulse) in pulse order, like ``korvane.edges.find``.
"""

import numba
import numpy as np


@numba.njit(cache=False)
def _fraction(samples, offset, length, first, event, cindex, pg, base, fraction, threshold):
    npulses = offset.shape[0]
    o_event = np.empty(npulses, np.int64)
    o_channel = np.empty(npulses, np.int32)
    o_time = np.empty(npulses, np.float64)
    o_amp = np.empty(npulses, np.float64)
    o_int = np.empty(npulses, np.float64)
    o_pulse = np.empty(npulses, np.int64)
    m = 0
    for p in range(npulses):
        n = length[p]
        if n <= 0:
            continue
        o = offset[p]
        c = cindex[p]
        g = pg[c]
        b = base[c]
        peak = -np.inf
        total = 0.0
        for j in range(n):
            x = g * (samples[o + j] - b)
            total += x
            if x > peak:
                peak = x
        if peak < threshold:
            continue
        level = fraction * peak
        i = 0
        x = g * (samples[o] - b)
        while x < level:
            i += 1
            if i == n:
                break
            x = g * (samples[o + i] - b)
        if i == n:
            continue
        t = float(first[p])
        if i > 0:
            prev = g * (samples[o + i - 1] - b)
            t += (i - 1) + (level - prev) / (x - prev)
        o_event[m] = event[p]
        o_channel[m] = c
        o_time[m] = t
        o_amp[m] = peak
        o_int[m] = total
        o_pulse[m] = p
        m += 1
    return o_event[:m], o_channel[:m], o_time[:m], o_amp[:m], o_int[:m], o_pulse[:m]


@numba.njit(cache=False)
def _v(samples, o, n, j, g, b):
    if j < 0 or j >= n:
        return 0.0
    return g * (samples[o + j] - b)


@numba.njit(cache=False)
def _s(samples, o, n, j, g, b, fraction, delay):
    if j < 0:
        return 0.0
    return _v(samples, o, n, j - delay, g, b) - fraction * _v(samples, o, n, j, g, b)


@numba.njit(cache=False)
def _cfd(
    samples,
    offset,
    length,
    first,
    event,
    cindex,
    pg,
    base,
    fraction,
    delay,
    threshold,
    walk,
    dead,
    o_event,
    o_channel,
    o_time,
    o_amp,
    o_int,
    o_pulse,
):
    """The number of edges written to the o_ arrays, or -1 when they are full."""
    npulses = offset.shape[0]
    cap = o_time.shape[0]
    m = 0
    for p in range(npulses):
        n = length[p]
        if n <= 0:
            continue
        o = offset[p]
        c = cindex[p]
        g = pg[c]
        b = base[c]
        reach = n + delay
        ready = True  # else dead (after an edge) or waiting (no crossing found)
        dead_mode = False
        lo = 0
        last = 0.0
        seg = 0  # where the next edge's integral starts
        had = False
        j = 0
        while j < n:
            x = g * (samples[o + j] - b)
            if not ready:
                if x < threshold and (not dead_mode or j > last + dead):
                    ready = True
                    lo = j + 1
                j += 1
                continue
            if x < threshold:
                j += 1
                continue
            a = j
            k = a
            if _s(samples, o, n, a, g, b, fraction, delay) < walk:
                k = a + 1
                while k < reach and _s(samples, o, n, k, g, b, fraction, delay) < walk:
                    k += 1
                found = k < reach
            else:
                while k > lo and _s(samples, o, n, k - 1, g, b, fraction, delay) >= walk:
                    k -= 1
                found = _s(samples, o, n, k - 1, g, b, fraction, delay) < walk
            if not found:
                ready = False
                dead_mode = False
                j = a + 1
                continue
            s0 = _s(samples, o, n, k - 1, g, b, fraction, delay)
            s1 = _s(samples, o, n, k, g, b, fraction, delay)
            t = (k - 1) + (walk - s0) / (s1 - s0)
            # The fall below the threshold, the amplitude and the integral share.
            e = a + 1
            amp = x
            while e < n:
                y = g * (samples[o + e] - b)
                if y < threshold:
                    break
                if y > amp:
                    amp = y
                e += 1
            total = 0.0
            for q in range(seg, e):
                total += g * (samples[o + q] - b)
            seg = e
            if m == cap:
                return -1
            o_event[m] = event[p]
            o_channel[m] = c
            o_time[m] = first[p] + t
            o_amp[m] = amp
            o_int[m] = total
            o_pulse[m] = p
            m += 1
            had = True
            ready = False
            dead_mode = True
            last = t
            j = max(a, k)
        if had:
            rest = 0.0
            for q in range(seg, n):
                rest += g * (samples[o + q] - b)
            o_int[m - 1] += rest
    return m


_DTYPES = (np.int64, np.int32, np.float64, np.float64, np.float64, np.int64)


def _setup(pulses, polarity):
    """Per row the index of its channel, and per channel polarity * gain and baseline."""
    chans = list(pulses.channels)
    lookup = np.full(max(chans) + 1, -1, np.int32)
    lookup[np.asarray(chans)] = np.arange(len(chans), dtype=np.int32)
    pg = np.array([polarity * float(pulses.calibration[c][0]) for c in chans])
    base = np.array([float(pulses.calibration[c][1]) for c in chans])
    return lookup[pulses.channel], pg, base, np.asarray(chans, np.int32)


def _columns(out, chans):
    event, cindex, time, amplitude, integral, pulse = out
    return {
        "event": event,
        "channel": chans[cindex],
        "time": time,
        "amplitude": amplitude,
        "integral": integral,
        "pulse": pulse,
    }


def fraction(pulses, fraction=0.3, threshold=0.0, polarity=1):
    """The "fraction" edges of a Pulses batch: a dict of columns."""
    cindex, pg, base, chans = _setup(pulses, polarity)
    out = _fraction(
        pulses.samples,
        pulses.offset,
        pulses.length,
        pulses.first,
        pulses.event,
        cindex,
        pg,
        base,
        float(fraction),
        float(threshold),
    )
    return _columns(out, chans)


def cfd(pulses, fraction=0.3, delay=2, threshold=20.0, walk=0.0, dead_time=0.0, polarity=1):
    """Per-stored-pulse constant-fraction edges of a Pulses batch (a whole
    ``delay``): a dict of columns."""
    if int(delay) != delay or delay < 0:
        raise ValueError("this kernel takes a whole, non-negative delay, not %r" % (delay,))
    cindex, pg, base, chans = _setup(pulses, polarity)
    cap = pulses.npulses + 16
    while True:
        out = [np.empty(cap, dtype) for dtype in _DTYPES]
        m = _cfd(
            pulses.samples,
            pulses.offset,
            pulses.length,
            pulses.first,
            pulses.event,
            cindex,
            pg,
            base,
            float(fraction),
            int(delay),
            float(threshold),
            float(walk),
            float(dead_time),
            *out,
        )
        if m >= 0:
            return _columns([a[:m].copy() for a in out], chans)
        cap *= 2
