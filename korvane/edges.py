"""Hits found in the pulses: constant-fraction, fraction-of-peak and leading-edge discriminators.

``find(pulses, ...)`` runs a discriminator over a ``korvane.vsk.Pulses`` batch
and returns its ``Edges``: one row per edge with its event, channel, time (a
fractional sample index of the full waveform), amplitude, integral and the row
of the stored pulse it came from. ``VskFile.edges()`` does the same straight
from the file, in one pass, without making the pulse arrays. ``match`` pairs
the edges of a reference channel with the nearest edges of other channels,
the building block of charge-division and delay-line positions.

The work runs in C++ without the interpreter lock, on several threads for
large batches; the results do not depend on the number of threads.

Every parameter is one number for all channels or a dict ``{channel number:
number}`` that names every chosen channel (``method`` likewise takes a str or
a dict of them); the dict may name other channels of the data too, so that
one set of parameters serves any choice of channels. Times (``delay``,
``dead_time`` and ``Edges.time``) are in samples; ``threshold``, ``walk``
and the amplitudes are in calibrated units after ``polarity``.

The signal
----------
The signal of a channel in an event is its dense waveform times ``polarity``:
``v[j] = polarity * gain * (sample - baseline)`` where a stored pulse covers
sample ``j`` (where pulses overlap, the later one in the file wins) and 0
elsewhere, for ``j`` in ``[0, nsamples)``. ``polarity=-1`` turns
negative-going pulses (as a microchannel plate gives) into positive ones.

Methods
-------
``"fraction"``: at most one edge per stored pulse, from that pulse's own
samples. With ``P`` the largest ``v`` of the pulse there is no edge when
``P < threshold`` (default 0). Otherwise ``level = fraction * P`` and ``i`` is
the first index of the pulse with ``v[i] >= level``; the time is ``first``
when ``i == 0`` and else ``first + (i - 1) + (level - v[i-1]) / (v[i] -
v[i-1])``; no sample reaches the level only when ``P`` is negative (a
negative threshold), and then there is no edge either. The amplitude is
``P``, the integral the sum of ``v`` over the pulse. The edges of a channel
are then taken in time order (equal times by pulse row), and an edge less
than ``dead_time`` after the last edge kept is dropped. Pulses of length 0
give no edge.

``"threshold"``: a leading-edge discriminator over ``v``. The channel starts
armed; an armed channel fires at the first sample ``a`` with ``v[a] >=
threshold``, at the interpolated crossing ``(a - 1) + (threshold - v[a-1]) /
(v[a] - v[a-1])`` (``v[-1]`` is 0). It is armed again at the first sample
``j > a`` with ``v[j] < threshold`` and ``j >= time + dead_time``.

``"cfd"``: a digital constant-fraction discriminator. Its signal is
``s[j] = vd[j] - fraction * v[j]``, where ``vd`` is ``v`` delayed by
``delay = n + phi`` samples (``n`` whole, ``0 <= phi < 1``):
``vd[j] = (1 - phi) * v[j - n] + phi * v[j - n - 1]`` (``vd[j] = v[j - n]``
when ``phi == 0``; ``v`` is 0 before sample 0). A pulse of one shape crosses
``s = 0`` at the same time whatever its height. The channel arms, as in
``"threshold"``, at a sample ``a`` with ``v[a] >= threshold``, and the edge is
the crossing of ``s`` upwards through ``walk``: the sample ``k`` with
``s[k] >= walk > s[k-1]`` nearest ``a`` such that ``k`` is the first sample
at or after ``a`` with ``s[k] >= walk`` when ``s[a] < walk``, and else the
start of the run of samples with ``s >= walk`` that holds ``a``; the time is
``(k - 1) + (walk - s[k-1]) / (s[k] - s[k-1])``. The search stays within the
*reach* of the arming sample: each stored pulse extended by ``ceil(delay)``
samples (where ``vd`` still holds it), and the extended pulses that touch or
overlap it, in chains, up to the end of the waveform, with the one sample
before as the lower end of a crossing; and it never looks back past the
sample where the channel was last armed. Where no
crossing lies in that range there is no edge, and the channel waits for
``v`` to fall below ``threshold`` before it can arm again. After an edge the
channel is armed again at the first sample ``j >= max(a, k)`` with
``v[j] < threshold`` and ``j >= time + dead_time``. ``walk`` shifts the
crossing level (in calibrated units); 0 is the true zero crossing. Choose
a threshold that the pulses reach before their crossing and noise does not:
where ``s >= walk`` already holds at the arming sample, the crossing is
looked for backwards and may be one that noise made before the pulse.

For ``"cfd"`` and ``"threshold"`` the amplitude is the largest ``v`` from the
arming sample until ``v`` falls below ``threshold``, and the integral the sum
of ``v`` over the edge's share of its run of stored samples (a run of samples
that stored pulses cover without a gap): from the previous edge's fall below
threshold in that run (or the run's start) to this edge's fall below
threshold, the run's last edge taking the rest of the run. For a stored
pulse that touches no other and holds one edge, that is the sum over the
pulse, as ``"fraction"`` gives. The
``pulse`` of an edge is the stored pulse that holds its arming sample.

``threshold`` must be positive for ``"cfd"`` and ``"threshold"`` (the signal is
0 outside the stored pulses), and they have no default for it; ``"cfd"`` has
no default ``delay``. ``fraction`` lies in (0, 1]; ``delay`` and ``dead_time``
are at least 0; ``polarity`` is +1 or -1. Every parameter is checked for every
chosen channel: a bad one raises ValueError naming the parameter and the
channel.

Example::

    >>> import korvane.vsk, korvane.edges
    >>> with korvane.vsk.open("run042.vsk") as f:                    # doctest: +SKIP
    ...     e = f.edges(method="cfd", fraction=0.3, delay=2, threshold=20.0,
    ...                 polarity=-1, dead_time=20)
    >>> e.time[:3], e.seconds[:3]                                     # doctest: +SKIP
    >>> m = korvane.edges.match(e, 0, [1, 2], (-3, 3))                # doctest: +SKIP
    >>> q = m.take(e.integral)                                        # (m, 2), NaN if unmatched
"""

import importlib
import math
import numbers
from typing import Any, Dict, List, Mapping, Optional, Sequence, Tuple, Union

import numpy as np

from korvane import _edges
from korvane._checks import check_channels, check_chosen, check_positions, check_threads

__all__ = ["Edges", "Matches", "find", "match", "METHODS"]

#: The discriminators ``find`` knows.
METHODS: Tuple[str, ...] = ("fraction", "cfd", "threshold")
_METHOD_CODES = {"fraction": 0, "cfd": 1, "threshold": 2}

Number = Union[int, float]
Param = Union[None, Number, Mapping[int, Number]]

_COLUMNS = ("event", "channel", "time", "amplitude", "integral", "pulse")
_DTYPES = {
    "event": np.int64,
    "channel": np.int32,
    "time": np.float64,
    "amplitude": np.float64,
    "integral": np.float64,
    "pulse": np.int64,
}


class Edges:
    """The edges of a batch of events, one row per edge.

    Columns, ordered by event, channel (file order) and time:

    - ``event`` (int64): the event number, counted like ``Pulses.event``;
    - ``channel`` (int32): the channel number;
    - ``time`` (float64): the fractional sample index of the full waveform;
      ``seconds`` is ``time * sample_interval``;
    - ``amplitude``, ``integral`` (float64): in calibrated units, after polarity;
    - ``pulse`` (int64): the row of the stored pulse in the batch's pulse order
      (the rows of ``VskFile.pulses`` over the same events and channels).

    Batch attributes as for ``Pulses``: ``tags`` (of the batch's events),
    ``channels``, ``entry_start``, ``entry_stop``, ``global_start``, ``file``,
    ``nsamples`` and ``sample_interval``. ``len(e)`` is the number of edges
    and ``nevents`` the number of events; ``e[mask]`` and ``e[a:b]`` select
    rows and keep the batch attributes. The columns are read-only.

    Example::

        >>> e = f.edges(method="fraction")                  # doctest: +SKIP
        >>> e.counts()[:2]                                  # edges per event and channel
        array([[1, 1, 1],
               [2, 2, 2]])
        >>> big = e[e.amplitude > 100.0]                    # doctest: +SKIP
    """

    __slots__ = _COLUMNS + (
        "tags",
        "channels",
        "entry_start",
        "entry_stop",
        "global_start",
        "file",
        "nsamples",
        "sample_interval",
    )

    event: np.ndarray
    channel: np.ndarray
    time: np.ndarray
    amplitude: np.ndarray
    integral: np.ndarray
    pulse: np.ndarray
    tags: np.ndarray
    channels: List[int]
    entry_start: int
    entry_stop: int
    global_start: int
    file: str
    nsamples: int
    sample_interval: float

    def __init__(
        self,
        columns: Mapping[str, Any],
        tags: Any,
        channels: Sequence[int],
        nsamples: int,
        sample_interval: float,
        entry_start: int = 0,
        file: str = "",
        global_start: Optional[int] = None,
    ) -> None:
        n = None
        for name in _COLUMNS:
            if name not in columns:
                raise ValueError("columns: %r is missing" % name)
            a = np.array(columns[name], dtype=_DTYPES[name], copy=True).reshape(-1)
            if n is None:
                n = len(a)
            elif len(a) != n:
                raise ValueError("columns: %r has %d rows, but 'event' has %d" % (name, len(a), n))
            a.flags.writeable = False
            object.__setattr__(self, name, a)
        t = np.array(tags, dtype=np.int32, copy=True).reshape(-1)
        t.flags.writeable = False
        self.tags = t
        self.channels = [int(c) for c in channels]
        self.nsamples = int(nsamples)
        self.sample_interval = float(sample_interval)
        self.entry_start = int(entry_start)
        self.entry_stop = self.entry_start + len(t)
        self.global_start = self.entry_start if global_start is None else int(global_start)
        self.file = str(file)

    @classmethod
    def _wrap(cls, columns: Mapping[str, np.ndarray], **batch: Any) -> "Edges":
        # Fresh arrays from the core: taken as they are, made read-only.
        e = cls.__new__(cls)
        for name in _COLUMNS:
            a = columns[name]
            a.flags.writeable = False
            object.__setattr__(e, name, a)
        for name, value in batch.items():
            object.__setattr__(e, name, value)
        return e

    # ---- table --------------------------------------------------------------

    def __len__(self) -> int:
        return len(self.time)

    @property
    def nevents(self) -> int:
        """Number of events in the batch (with or without edges)."""
        return self.entry_stop - self.entry_start

    @property
    def seconds(self) -> np.ndarray:
        """``time * sample_interval``: the edge times in the file's time unit."""
        seconds: np.ndarray = self.time * self.sample_interval
        return seconds

    def counts(self) -> np.ndarray:
        """Edges per event and channel: an (nevents, len(channels)) int64 array."""
        out = np.zeros((self.nevents, len(self.channels)), dtype=np.int64)
        if len(self) == 0:
            return out
        col = np.full(max(self.channels) + 1, -1, dtype=np.int64)
        col[np.asarray(self.channels, dtype=np.int64)] = np.arange(len(self.channels))
        np.add.at(out, (self.event - self.global_start, col[self.channel]), 1)
        return out

    def __getitem__(self, key: Any) -> "Edges":
        if isinstance(key, slice):
            sel: Any = key
        else:
            mask = np.asarray(key)
            if mask.dtype != np.bool_:
                if mask.dtype.kind not in "iu":
                    raise TypeError(
                        "Edges take a slice, a boolean mask or integer rows, not %s"
                        % type(key).__name__
                    )
                sel = check_positions(mask.reshape(-1), len(self), "rows", "%d edges" % len(self))
                if len(sel) > 1 and np.any(np.diff(sel) < 0):
                    raise ValueError("rows must be ascending, so that the edges stay in order")
            else:
                if mask.shape != (len(self),):
                    raise IndexError(
                        "a mask of %s for %d edges: it needs one value per edge"
                        % (mask.shape, len(self))
                    )
                sel = mask
        columns = {name: np.array(getattr(self, name)[sel]) for name in _COLUMNS}
        return Edges._wrap(columns, **self._batch())

    def _batch(self) -> Dict[str, Any]:
        return {
            "tags": self.tags,
            "channels": list(self.channels),
            "entry_start": self.entry_start,
            "entry_stop": self.entry_stop,
            "global_start": self.global_start,
            "file": self.file,
            "nsamples": self.nsamples,
            "sample_interval": self.sample_interval,
        }

    def __getstate__(self) -> Dict[str, Any]:
        state = self._batch()
        state.update({name: getattr(self, name) for name in _COLUMNS})
        return state

    def __setstate__(self, state: Dict[str, Any]) -> None:
        for name, value in state.items():
            if isinstance(value, np.ndarray):
                value = value.copy() if value.flags.writeable is False else value
                value.flags.writeable = False
            object.__setattr__(self, name, value)

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Edges):
            return NotImplemented
        return self._batch_equal(other) and all(
            np.array_equal(getattr(self, n), getattr(other, n)) for n in _COLUMNS
        )

    __hash__ = None  # type: ignore[assignment]

    def _batch_equal(self, other: "Edges") -> bool:
        a, b = self._batch(), other._batch()
        tags_a, tags_b = a.pop("tags"), b.pop("tags")
        return bool(a == b and np.array_equal(tags_a, tags_b))

    def to_awkward(self) -> Any:
        """The edges as an awkward array of events, each a list of edge records
        (channel, time, amplitude, integral, pulse). Needs awkward-array.

        Example::

            >>> arr = e.to_awkward()                        # doctest: +SKIP
            >>> arr[0].time                                 # doctest: +SKIP
        """
        try:
            ak = importlib.import_module("awkward")
        except ImportError:
            raise ImportError("Edges.to_awkward needs awkward-array: pip install awkward") from None
        counts = np.bincount(self.event - self.global_start, minlength=self.nevents)
        records = ak.zip(
            {name: self._column(name) for name in _COLUMNS if name != "event"}, depth_limit=1
        )
        return ak.unflatten(records, counts[: self.nevents])

    def _column(self, name: str) -> np.ndarray:
        return np.asarray(getattr(self, name))

    def __repr__(self) -> str:
        return "Edges(file=%r, events [%d, %d), channels=%r, %d edges)" % (
            self.file,
            self.entry_start,
            self.entry_stop,
            self.channels,
            len(self),
        )


class Matches:
    """The result of ``match``: per edge of the reference channel, the rows of
    the matched edges of the other channels.

    - ``reference`` (m,) int64: the rows in ``edges`` of the reference
      channel's edges, in order; ``event`` (m,) their events;
    - ``rows`` (m, len(channels)) int64: per other channel, the row of the
      matched edge, or -1 where none lies in the window;
    - ``channels``: the other channels, in the order of the columns of ``rows``;
      ``reference_channel``: the reference channel.

    ``take(column)`` gathers a column of the edges by ``rows``, with NaN where
    nothing matched (so that a -1 never indexes the last edge by mistake);
    ``complete`` is true where every channel matched.

    Example::

        >>> m = match(e, 0, [1, 2], (-3.0, 3.0))            # doctest: +SKIP
        >>> q1, q2 = m.take(e.integral).T                   # doctest: +SKIP
        >>> q0 = e.integral[m.reference]                    # doctest: +SKIP
    """

    __slots__ = ("reference", "event", "rows", "channels", "reference_channel")

    def __init__(
        self,
        reference: np.ndarray,
        event: np.ndarray,
        rows: np.ndarray,
        channels: Sequence[int],
        reference_channel: int,
    ) -> None:
        for a in (reference, event, rows):
            a.flags.writeable = False
        self.reference = reference
        self.event = event
        self.rows = rows
        self.channels = [int(c) for c in channels]
        self.reference_channel = int(reference_channel)

    def __len__(self) -> int:
        return len(self.reference)

    @property
    def complete(self) -> np.ndarray:
        """(m,) bool: every other channel has a matched edge."""
        if self.rows.shape[1] == 0:
            return np.ones(len(self), dtype=bool)
        return np.asarray(self.rows.min(axis=1) >= 0)

    def take(self, column: Any, fill: float = math.nan) -> np.ndarray:
        """``column[rows]`` as float64, with ``fill`` where no edge matched.

        ``column`` is a column of the matched ``Edges`` (one value per edge).
        """
        values = np.asarray(column)
        if values.ndim != 1:
            raise ValueError("column must be one-dimensional, not of shape %s" % (values.shape,))
        top = int(self.rows.max()) if self.rows.size else -1
        if top >= len(values):
            raise ValueError(
                "column has %d values, but row %d is matched: pass a column of the "
                "matched edges" % (len(values), top)
            )
        out = np.full(self.rows.shape, fill, dtype=np.float64)
        found = self.rows >= 0
        out[found] = values[self.rows[found]]
        return out

    def __repr__(self) -> str:
        return "Matches(reference_channel=%d, channels=%r, %d reference edges, %d complete)" % (
            self.reference_channel,
            self.channels,
            len(self),
            int(self.complete.sum()),
        )


# ---- parameters ---------------------------------------------------------------


def _per_channel(
    name: str, value: Any, chans: Sequence[int], available: Optional[Sequence[int]] = None
) -> List[Any]:
    """One value per chosen channel from a number (or str) or a dict naming them
    all; the dict may name other channels of the data (`available`) too, so that
    one set of parameters serves any choice of channels, but no others."""
    if isinstance(value, Mapping):
        known = chans if available is None else available
        extra = [k for k in value if not _is_channel(k) or int(k) not in known]
        if extra:
            raise ValueError(
                "%s: channel %r is not a channel of the data %s" % (name, extra[0], list(known))
            )
        keyed = {int(k): v for k, v in value.items()}
        missing = [c for c in chans if c not in keyed]
        if missing:
            raise ValueError(
                "%s: the dict names no value for channel %d (it must name every chosen "
                "channel: %s)" % (name, missing[0], list(chans))
            )
        return [keyed[c] for c in chans]
    return [value] * len(chans)


def _is_channel(k: Any) -> bool:
    return isinstance(k, numbers.Integral) and not isinstance(k, bool)


def _number(name: str, value: Any, channel: int) -> float:
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise ValueError(
            "%s must be a number (or a dict of them), not %s (channel %d)"
            % (name, type(value).__name__, channel)
        )
    x = float(value)
    if not math.isfinite(x):
        raise ValueError("%s must be finite, not %r (channel %d)" % (name, x, channel))
    return x


# The parameters of find, with their defaults: the options of the edges that
# VskFile.iterate, korvane.vsk.iterate and korvane.dask take as a dict.
_DEFAULTS: Dict[str, Any] = dict(
    method="cfd", fraction=0.3, delay=None, threshold=None, walk=0.0, dead_time=0.0, polarity=1
)


def _options(options: Optional[Mapping[str, Any]]) -> Dict[str, Any]:
    """A dict of edge options, checked for unknown names, with the defaults filled in."""
    given = dict(options or {})
    for key in given:
        if key not in _DEFAULTS:
            raise TypeError(
                "edges: unknown option %r (the options are %s)" % (key, ", ".join(_DEFAULTS))
            )
    return dict(_DEFAULTS, **given)


def _channel_params(
    chans: Sequence[int],
    available: Optional[Sequence[int]],
    method: Any,
    fraction: Any,
    delay: Any,
    threshold: Any,
    walk: Any,
    dead_time: Any,
    polarity: Any,
) -> List[Tuple[int, float, float, float, float, float, int]]:
    """The checked parameters of every chosen channel, in the core's order."""
    columns = [
        _per_channel(name, value, chans, available)
        for name, value in (
            ("method", method),
            ("fraction", fraction),
            ("delay", delay),
            ("threshold", threshold),
            ("walk", walk),
            ("dead_time", dead_time),
            ("polarity", polarity),
        )
    ]
    out = []
    for c, m, f, d, t, w, g, p in zip(chans, *columns):
        if not isinstance(m, str) or m not in _METHOD_CODES:
            raise ValueError(
                "method must be one of %s, not %r (channel %d)"
                % (", ".join(map(repr, METHODS)), m, c)
            )
        f = _number("fraction", f, c)
        if not 0.0 < f <= 1.0:
            raise ValueError("fraction must lie in (0, 1], not %r (channel %d)" % (f, c))
        if d is None:
            if m == "cfd":
                raise ValueError("delay: method 'cfd' needs a delay in samples (channel %d)" % c)
            d = 0.0
        d = _number("delay", d, c)
        if d < 0:
            raise ValueError("delay must not be negative, not %r (channel %d)" % (d, c))
        if d > 2**30:
            raise ValueError("delay of %r samples is beyond any waveform (channel %d)" % (d, c))
        if t is None:
            if m != "fraction":
                raise ValueError(
                    "threshold: method %r needs a threshold in calibrated units (channel %d)"
                    % (m, c)
                )
            t = 0.0
        t = _number("threshold", t, c)
        if m != "fraction" and t <= 0:
            raise ValueError(
                "threshold must be positive for method %r (the signal is 0 outside the "
                "stored pulses), not %r (channel %d)" % (m, t, c)
            )
        w = _number("walk", w, c)
        g = _number("dead_time", g, c)
        if g < 0:
            raise ValueError("dead_time must not be negative, not %r (channel %d)" % (g, c))
        if isinstance(p, bool) or not isinstance(p, numbers.Real) or p not in (1, -1):
            raise ValueError("polarity must be +1 or -1, not %r (channel %d)" % (p, c))
        out.append((_METHOD_CODES[m], f, d, t, w, g, 1 if p == 1 else -1))
    return out


def _threads(threads: Any) -> int:
    n = check_threads(threads)
    return 0 if n is None else n  # 0: the finder picks what the pulses are worth


def _chosen(channels: Any, available: Sequence[int], where: str) -> List[int]:
    """The chosen channel numbers, in file order."""
    wanted = check_channels(channels)
    if wanted is None:
        return list(available)
    check_chosen(wanted, available, where)
    return [c for c in available if c in wanted]


def _bad_channel(c: Any) -> int:
    raise TypeError("channels must hold channel numbers, not %s" % type(c).__name__)


# ---- calls --------------------------------------------------------------------


def find(
    pulses: Any,
    *,
    method: Union[str, Mapping[int, str]] = "cfd",
    fraction: Param = 0.3,
    delay: Param = None,
    threshold: Param = None,
    walk: Param = 0.0,
    dead_time: Param = 0.0,
    polarity: Param = 1,
    channels: Union[None, int, Sequence[int]] = None,
    threads: Optional[int] = None,
) -> Edges:
    """The edges of a ``korvane.vsk.Pulses`` batch (see the module for the methods).

    Works from the raw int16 ``samples`` and the batch's calibration; the
    float64 ``values`` are never made. ``channels`` chooses among the batch's
    channels (default: all); every parameter is a number or a dict naming
    every chosen channel. ``threads``: None picks a count from the batch's
    size (one thread for small batches); the result never depends on it.

    Example::

        >>> p = f.pulses()                                              # doctest: +SKIP
        >>> e = find(p, method="cfd", fraction=0.3, delay=2, threshold=15.0,
        ...          polarity={0: -1, 1: 1, 2: 1}, dead_time=20)        # doctest: +SKIP
        >>> e.time[e.channel == 0]                                      # doctest: +SKIP
    """
    calibration = getattr(pulses, "calibration", None)
    if calibration is None:
        raise ValueError(
            "pulses: the batch carries no calibration (a korvane.vsk.Pulses read from a file "
            "has one)"
        )
    chans = _chosen(channels, list(pulses.channels), "the batch")
    params = _channel_params(
        chans, list(pulses.channels), method, fraction, delay, threshold, walk, dead_time, polarity
    )
    calib = []
    for c in chans:
        if c not in calibration:
            raise ValueError("pulses: the calibration has no channel %d" % c)
        gain, baseline = calibration[c]
        calib.append((float(gain), float(baseline)))
    n = _threads(threads)
    columns = _edges.find(
        np.ascontiguousarray(pulses.event, dtype=np.int64),
        np.ascontiguousarray(pulses.channel, dtype=np.int32),
        np.ascontiguousarray(pulses.first, dtype=np.int32),
        np.ascontiguousarray(pulses.length, dtype=np.int32),
        np.ascontiguousarray(pulses.offset, dtype=np.int64),
        np.ascontiguousarray(pulses.samples, dtype=np.int16),
        int(pulses.nsamples),
        chans,
        params,
        calib,
        n,
    )
    return Edges._wrap(
        columns,
        tags=pulses.tags,
        channels=chans,
        entry_start=int(pulses.entry_start),
        entry_stop=int(pulses.entry_stop),
        global_start=int(pulses.global_start),
        file=pulses.file,
        nsamples=int(pulses.nsamples),
        sample_interval=float(getattr(pulses, "sample_interval", math.nan)),
    )


def match(
    edges: Edges,
    reference: int,
    others: Union[int, Sequence[int]],
    window: Union[Tuple[float, float], Mapping[int, Tuple[float, float]]],
    *,
    threads: Optional[int] = None,
) -> Matches:
    """For each edge of channel ``reference``, the nearest edge of the same event
    on each channel of ``others`` whose time lies in ``[t + window[0], t + window[1]]``.

    ``window`` is a (low, high) pair in samples, or a dict naming one per
    channel of ``others``. Of two edges equally near, the earlier wins. Returns
    ``Matches``: ``rows[i, j]`` is the row in ``edges`` of the edge matched on
    ``others[j]``, or -1.

    Example::

        >>> m = match(e, 0, [1, 2], (-2.0, 2.0))                       # doctest: +SKIP
        >>> x = 100.0 * (m.take(e.integral)[:, 0] / e.integral[m.reference] - 0.5)
    """
    if not isinstance(edges, Edges):
        raise TypeError("edges must be a korvane.edges.Edges, not %s" % type(edges).__name__)
    if not _is_channel(reference):
        raise TypeError("reference must be a channel number, not %s" % type(reference).__name__)
    ref = int(reference)
    if ref not in edges.channels:
        raise ValueError("reference: %d is not a channel of the edges (%s)" % (ref, edges.channels))
    if _is_channel(others):
        other_list = [int(others)]  # type: ignore[arg-type]
    else:
        try:
            other_list = [int(c) if _is_channel(c) else _bad_channel(c) for c in others]  # type: ignore[union-attr]
        except TypeError:
            raise TypeError(
                "others must be a channel number or a sequence of them, not %s"
                % type(others).__name__
            ) from None
    for c in other_list:
        if c not in edges.channels:
            raise ValueError("others: %d is not a channel of the edges (%s)" % (c, edges.channels))
    windows = []
    for c, w in zip(other_list, _per_channel("window", window, other_list, edges.channels)):
        try:
            lo, hi = w
        except (TypeError, ValueError):
            raise ValueError(
                "window must be a (low, high) pair or a dict of them, not %r (channel %d)" % (w, c)
            ) from None
        lo, hi = _number("window", lo, c), _number("window", hi, c)
        if lo > hi:
            raise ValueError("window: low %r above high %r (channel %d)" % (lo, hi, c))
        windows.append((lo, hi))
    m = _edges.match(
        edges.event, edges.channel, edges.time, ref, other_list, windows, _threads(threads)
    )
    return Matches(m.reference, m.event, m.rows, other_list, ref)
