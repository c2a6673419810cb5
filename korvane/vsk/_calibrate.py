"""The float64 values of stored pulses, from their raw samples and the calibration.

Each sample of a pulse of channel ``c`` becomes ``gain * (float(sample) -
float(baseline))`` with ``(gain, baseline) = calibration[c]``: the numbers
of the dense form, bit for bit, since each step is one IEEE operation in
float64 as in the decoder. Samples no pulse covers are 0; where pulses
share samples, the later pulse's calibration wins.
"""

from typing import Dict, Tuple

import numpy as np

# Samples calibrated per step: a step's repeated gains and baselines stay in
# the CPU cache.
_STEP = 1 << 16


def pulse_values(
    channel: np.ndarray,
    offset: np.ndarray,
    length: np.ndarray,
    samples: np.ndarray,
    calibration: Dict[int, Tuple[float, float]],
) -> np.ndarray:
    """A new float64 array of ``len(samples)`` values (see the module's docstring).

    Raises ValueError naming the first pulse whose channel has no
    calibration or whose samples lie outside ``samples``.

    Example::

        >>> import numpy as np
        >>> pulse_values(np.array([2]), np.array([0]), np.array([3]),
        ...              np.array([100, 102, 98], np.int16), {2: (0.5, 100)})
        array([ 0.,  1., -1.])
    """
    channel = np.asarray(channel, dtype=np.int64)
    offset = np.asarray(offset, dtype=np.int64)
    length = np.asarray(length, dtype=np.int64)
    total = len(samples)
    if not channel.shape == offset.shape == length.shape:
        raise ValueError("values: channel, offset and length differ in length")
    known = np.array(sorted(calibration), dtype=np.int64)
    gain = np.array([float(calibration[c][0]) for c in known.tolist()], dtype=np.float64)
    baseline = np.array([float(calibration[c][1]) for c in known.tolist()], dtype=np.float64)
    row = np.searchsorted(known, channel)
    found = row < len(known)
    found[found] = known[row[found]] == channel[found]
    if not found.all():
        i = int(np.flatnonzero(~found)[0])
        raise ValueError(
            "values: pulse %d: channel %d has no calibration (calibrated: %s)"
            % (i, int(channel[i]), known.tolist())
        )
    outside = (length < 0) | (offset < 0) | (offset > total - length)
    if outside.any():
        i = int(np.flatnonzero(outside)[0])
        raise ValueError(
            "values: pulse %d: samples [%d, %d) outside the %d samples"
            % (i, int(offset[i]), int(offset[i] + length[i]), total)
        )
    out = np.zeros(total, dtype=np.float64)
    if total == 0:
        return out
    ends = offset + length
    tiled = len(offset) > 0 and offset[0] == 0 and ends[-1] == total
    if tiled and np.array_equal(offset[1:], ends[:-1]):
        # The pulses tile the samples in order, as a file's pulses do: each
        # step takes whole pulses of about _STEP samples.
        pulse_gain, pulse_baseline = gain[row], baseline[row]
        raw = np.asarray(samples)
        cuts = np.searchsorted(ends, np.arange(_STEP, total, _STEP), side="right")
        bounds = [0] + cuts.tolist() + [len(length)]
        for a, b in zip(bounds[:-1], bounds[1:]):
            if a == b:
                continue
            lo, hi, n = int(offset[a]), int(ends[b - 1]), length[a:b]
            part = out[lo:hi]
            part[...] = raw[lo:hi]
            part -= np.repeat(pulse_baseline[a:b], n)
            part *= np.repeat(pulse_gain[a:b], n)
        return out
    keep = length > 0
    length = length[keep]
    within = np.arange(int(length.sum()), dtype=np.int64) - np.repeat(
        np.cumsum(length) - length, length
    )
    target = np.repeat(offset[keep], length) + within
    rows = np.repeat(row[keep], length)
    # The later pulse wins a shared sample: keep each position's last occurrence.
    last = target.size - 1 - np.unique(target[::-1], return_index=True)[1]
    at, r = target[last], rows[last]
    out[at] = gain[r] * (np.asarray(samples)[at] - baseline[r])
    return out
