"""The float64 values of stored pulses, from their raw samples and the calibration.

Each sample of a pulse of channel ``c`` becomes ``gain * (float(sample) -
float(baseline))`` with ``(gain, baseline) = calibration[c]``: the numbers
of the dense form, bit for bit, since the core computes them with the
decoder's arithmetic (each step one IEEE operation in float64). Samples no
pulse covers are 0; where pulses share samples, the later pulse's
calibration wins.
"""

from typing import Dict, Optional, Tuple

import numpy as np

from korvane import _vsk

# A batch's calibration as the core takes it: channel numbers (int32), and
# each one's gain and baseline (float64).
CalibrationArrays = Tuple[np.ndarray, np.ndarray, np.ndarray]

_INT32 = np.iinfo(np.int32)


def calibration_arrays(
    calibration: Optional[Dict[int, Tuple[float, float]]],
) -> Optional[CalibrationArrays]:
    """``calibration`` as three new read-only arrays in channel order, or None."""
    if calibration is None:
        return None
    known = sorted(int(c) for c in calibration)
    for c in known:
        if not _INT32.min <= c <= _INT32.max:
            raise ValueError("calibration: channel %d is not a channel number" % c)
    arrays = (
        np.array(known, dtype=np.int32),
        np.array([float(calibration[c][0]) for c in known], dtype=np.float64),
        np.array([float(calibration[c][1]) for c in known], dtype=np.float64),
    )
    for a in arrays:
        a.flags.writeable = False
    return arrays


def calibration_dict(arrays: CalibrationArrays) -> Dict[int, Tuple[float, float]]:
    """The calibration arrays as a new dict of channel: (gain, baseline)."""
    channels, gain, baseline = arrays
    return {
        int(c): (float(g), float(b))
        for c, g, b in zip(channels.tolist(), gain.tolist(), baseline.tolist())
    }


def _int32(column: np.ndarray, what: str) -> np.ndarray:
    """column as int32: its entries outside int32 made the first value int32
    cannot hold in the same direction (they stay as bad as they were)."""
    a = np.asarray(column)
    if a.dtype == np.int32:
        return np.ascontiguousarray(a)
    if a.dtype.kind not in "iu" and a.size:
        raise TypeError("values: %s must hold integers, not %s" % (what, a.dtype))
    wide = a.astype(np.int64)
    return np.clip(wide, _INT32.min, _INT32.max).astype(np.int32)


def values_from_arrays(
    channel: np.ndarray,
    offset: np.ndarray,
    length: np.ndarray,
    samples: np.ndarray,
    arrays: CalibrationArrays,
) -> np.ndarray:
    """A new float64 array of ``len(samples)`` values, computed by the core."""
    return _vsk.pulse_values(
        _int32(channel, "channel"),
        np.ascontiguousarray(offset, dtype=np.int64),
        _int32(length, "length"),
        np.ascontiguousarray(samples, dtype=np.int16),
        *arrays,
    )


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
    if not np.shape(channel) == np.shape(offset) == np.shape(length):
        raise ValueError("values: channel, offset and length differ in length")
    arrays = calibration_arrays(calibration)
    assert arrays is not None
    return values_from_arrays(channel, offset, length, samples, arrays)
