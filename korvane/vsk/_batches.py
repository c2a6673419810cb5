"""The records korvane.vsk hands out: header, event, and the two batch forms."""

from typing import Any, Dict, List, Optional, Tuple

import numpy as np

from korvane import _pandas as _pd
from korvane import _vsk
from korvane.vsk._calibrate import (
    CalibrationArrays,
    calibration_arrays,
    calibration_dict,
    values_from_arrays,
)

__all__ = ["Header", "Event", "Waves", "Pulses"]


class Header:
    """What a VSK file's header says, as ``VskReader`` shows it.

    ``channels`` and ``channel_info`` are new lists on every access. Made by
    hand (for ``korvane.vsk.write``), ``pos_begin`` defaults to where a file
    with these channels has its first event: 50 + 24 bytes per channel.

    Example::

        >>> f = korvane.vsk.open("run042.vsk")          # doctest: +SKIP
        >>> f.header.nsamples, f.header.channels        # doctest: +SKIP
        (100, [0, 2, 3])
    """

    __slots__ = ("_nsamples", "_sample_interval", "_channels", "_channel_info", "_pos_begin")

    def __init__(
        self,
        nsamples: int,
        sample_interval: float,
        channels: List[int],
        channel_info: List[Dict[str, Any]],
        pos_begin: Optional[int] = None,
    ) -> None:
        self._nsamples = nsamples
        self._sample_interval = sample_interval
        self._channels = list(channels)
        self._channel_info = [dict(c) for c in channel_info]
        self._pos_begin = 50 + 24 * len(self._channels) if pos_begin is None else pos_begin

    @property
    def nchannels(self) -> int:
        """Number of used channels."""
        return len(self._channels)

    @property
    def nsamples(self) -> int:
        """Samples of a full waveform."""
        return self._nsamples

    @property
    def sample_interval(self) -> float:
        """Time between samples, as the file gives it."""
        return self._sample_interval

    @property
    def channels(self) -> List[int]:
        """Used channel numbers, ascending."""
        return list(self._channels)

    @property
    def channel_info(self) -> List[Dict[str, Any]]:
        """Per used channel: "fullscale", "offset", "baseline" (ints) and "gain" (float)."""
        return [dict(c) for c in self._channel_info]

    @property
    def pos_begin(self) -> int:
        """Byte offset of the first event."""
        return self._pos_begin

    def __repr__(self) -> str:
        return "Header(nchannels=%d, nsamples=%d, sample_interval=%r, channels=%r)" % (
            self.nchannels,
            self._nsamples,
            self._sample_interval,
            self._channels,
        )


class Event:
    """One event: its ``tag`` and ``waves``, a (k, nsamples) float64 array.

    Example::

        >>> ev = f[0]                   # doctest: +SKIP
        >>> ev.tag, ev.waves.shape      # doctest: +SKIP
        (3, (3, 100))
    """

    __slots__ = ("tag", "waves", "index", "channels")

    def __init__(self, tag: int, waves: np.ndarray, index: int, channels: List[int]) -> None:
        self.tag = tag
        self.waves = waves
        self.index = index
        self.channels = channels

    def __repr__(self) -> str:
        return "Event(index=%d, tag=%d, waves=<%s %s>)" % (
            self.index,
            self.tag,
            "x".join(map(str, self.waves.shape)),
            self.waves.dtype,
        )


class _Batch:
    __slots__ = ("tags", "channels", "entry_start", "entry_stop", "global_start", "file")
    tags: np.ndarray
    channels: List[int]
    entry_start: int
    entry_stop: int
    global_start: int
    file: str

    def __len__(self) -> int:
        return self.entry_stop - self.entry_start


class Waves(_Batch):
    """Dense waveforms of the events ``entry_start`` … ``entry_stop - 1`` of ``file``.

    ``waves`` is (n, len(channels), nsamples); ``tags`` (n,) int32. In a
    batch of ``korvane.vsk.iterate`` over several files, ``global_start`` is
    the number of the first event counted over all files; otherwise it equals
    ``entry_start``.

    Example::

        >>> batch = f[10:20]            # doctest: +SKIP
        >>> batch.waves.shape           # doctest: +SKIP
        (10, 3, 100)
    """

    __slots__ = ("waves",)

    def __init__(
        self,
        tags: np.ndarray,
        waves: np.ndarray,
        channels: List[int],
        entry_start: int,
        file: str,
        global_start: Optional[int] = None,
    ) -> None:
        self.tags = tags
        self.waves = waves
        self.channels = channels
        self.entry_start = entry_start
        self.entry_stop = entry_start + len(tags)
        self.global_start = entry_start if global_start is None else global_start
        self.file = file

    def __repr__(self) -> str:
        return "Waves(file=%r, events [%d, %d), channels=%r, waves=<%s %s>)" % (
            self.file,
            self.entry_start,
            self.entry_stop,
            self.channels,
            "x".join(map(str, self.waves.shape)),
            self.waves.dtype,
        )


class Pulses(_Batch):
    """The pulses of events ``entry_start`` … ``entry_stop - 1``, as stored.

    One row per stored pulse, in file order: ``event`` (event number, counted
    like ``global_start``), ``channel`` (channel number), ``first``,
    ``length`` and ``offset`` into the flat ``samples`` (raw int16) and
    ``values`` (float64, ``gain * (sample - baseline)``, the numbers of the
    dense form, computed on first access). ``tags`` are those of the batch's
    events. ``calibration`` maps each channel number of the batch to its
    ``(gain, baseline)`` (a new dict on every access), and
    ``sample_interval`` is the header's; with them ``korvane.edges.find``
    works from the raw samples alone. The batch holds no reference to its
    file: its ``values`` are computed from ``samples`` and the calibration.

    A batch pickles as its columns (the raw int16 samples, a quarter of the
    bytes of ``values``), its calibration and the batch attributes, without
    ``values``: a loaded batch computes them to the same bits, whether or
    not its file still exists.

    Example::

        >>> p = f.pulses()                                  # doctest: +SKIP
        >>> i = 0
        >>> p.values[p.offset[i]:p.offset[i] + p.length[i]] # doctest: +SKIP
        array([0., 1., -1.])
    """

    __slots__ = (
        "event",
        "channel",
        "first",
        "length",
        "offset",
        "samples",
        "nsamples",
        "sample_interval",
        "_values",
        "_calibration",
    )

    def __init__(
        self,
        columns: Tuple[np.ndarray, ...],
        tags: np.ndarray,
        channels: List[int],
        nsamples: int,
        entry_start: int,
        file: str,
        global_start: Optional[int] = None,
        calibration: Optional[Dict[int, Tuple[float, float]]] = None,
        sample_interval: float = float("nan"),
        *,
        _arrays: Optional[CalibrationArrays] = None,
    ) -> None:
        (self.event, self.channel, self.first, self.length, self.offset, self.samples) = columns
        self._values: Optional[np.ndarray] = None
        # Channel numbers, gains and baselines: what the core computes from
        # (a file hands over the read-only arrays it made once for its batches).
        self._calibration = calibration_arrays(calibration) if _arrays is None else _arrays
        self.sample_interval = float(sample_interval)
        self.tags = tags
        self.channels = channels
        self.nsamples = nsamples
        self.entry_start = entry_start
        self.entry_stop = entry_start + len(tags)
        self.global_start = entry_start if global_start is None else global_start
        self.file = file

    @property
    def calibration(self) -> Optional[Dict[int, Tuple[float, float]]]:
        """Channel number: (gain, baseline), a new dict; None for a batch made
        without one."""
        return None if self._calibration is None else calibration_dict(self._calibration)

    @calibration.setter
    def calibration(self, calibration: Optional[Dict[int, Tuple[float, float]]]) -> None:
        # The values follow the calibration: those of the old one are dropped.
        self._calibration = calibration_arrays(calibration)
        self._values = None

    def _calibrated(self) -> CalibrationArrays:
        if self._calibration is None:
            raise ValueError(
                "values: this Pulses batch of %s has no calibration to compute them from"
                % self.file
            )
        return self._calibration

    def _dense_calibration(self) -> CalibrationArrays:
        # A batch without calibration has a dense form only if no pulse has samples.
        if self._calibration is None and not (self.length > 0).any():
            none = np.zeros(0, np.int32), np.zeros(0, np.float64), np.zeros(0, np.float64)
            return none
        return self._calibrated()

    @property
    def values(self) -> np.ndarray:
        """float64 values of ``samples``: ``gain * (sample - baseline)`` of each
        pulse's channel, bit for bit the numbers of the dense form. Computed
        on first access (reading the pulses needs only the raw samples)."""
        if self._values is None:
            self._values = values_from_arrays(
                self.channel, self.offset, self.length, self.samples, self._calibrated()
            )
        return self._values

    def __reduce__(self) -> Tuple[Any, Tuple[Any, ...]]:
        """Pickles as the columns, the calibration and the batch attributes,
        never the values (see the class's docstring)."""
        columns = (self.event, self.channel, self.first, self.length, self.offset, self.samples)
        return Pulses, (
            columns,
            self.tags,
            list(self.channels),
            self.nsamples,
            self.entry_start,
            self.file,
            self.global_start,
            self.calibration,
            self.sample_interval,
        )

    @classmethod
    def from_arrays(
        cls,
        event: Any,
        channel: Any,
        first: Any,
        samples: Any,
        *,
        tags: Any,
        channels: List[int],
        nsamples: int,
        length: Any = None,
        calibration: Optional[Dict[int, Tuple[float, float]]] = None,
        sample_interval: float = float("nan"),
        file: str = "",
    ) -> "Pulses":
        """A batch made from arrays, for instance of simulated pulses to write
        with ``korvane.vsk.write``: one row per pulse with its ``event``
        (0 … len(tags) - 1), ``channel`` and ``first`` sample index, and its
        raw int16 ``samples``: a (npulses, L) array of L samples each, or a
        flat array holding each pulse's ``length`` samples one after the
        other. ``tags`` has one entry per event. Rows are taken in the order
        given, which must be file order (by event, then channel) to write.
        The arrays are copied.

        Example::

            >>> p = Pulses.from_arrays([0, 0, 1], [0, 1, 0], [10, 12, 4],
            ...                        np.array([[5, 9], [7, 7], [1, 2]]),
            ...                        tags=[41, 42], channels=[0, 1], nsamples=32)
            >>> p.npulses, len(p), p.offset.tolist()
            (3, 2, [0, 2, 4])
        """
        from korvane.vsk._write import int_column

        raw = np.asarray(samples)
        if length is None:
            if raw.ndim != 2:
                raise ValueError(
                    "samples must be two-dimensional (npulses, L) without length, not of "
                    "shape %s" % (raw.shape,)
                )
            lengths = np.full(raw.shape[0], raw.shape[1], dtype=np.int64)
        else:
            if raw.ndim != 1:
                raise ValueError(
                    "samples must be one-dimensional with length, not of shape %s" % (raw.shape,)
                )
            lengths = int_column(length, np.int32, "length").astype(np.int64)
            if lengths.sum() != raw.size or (lengths < 0).any():
                raise ValueError(
                    "length: the pulses' lengths add up to %d, but there are %d samples"
                    % (int(lengths.sum()), raw.size)
                )
        columns = (
            int_column(event, np.int64, "event"),
            int_column(channel, np.int32, "channel"),
            int_column(first, np.int32, "first"),
            lengths.astype(np.int32),
            np.concatenate(([0], np.cumsum(lengths)[:-1])).astype(np.int64)
            if lengths.size
            else np.zeros(0, np.int64),
            int_column(raw.reshape(-1), np.int16, "samples"),
        )
        n = len(columns[0])
        for name, col in zip(("channel", "first"), columns[1:3]):
            if len(col) != n:
                raise ValueError("%s has %d entries, event has %d" % (name, len(col), n))
        if lengths.size != n:
            raise ValueError("samples hold %d pulses, event has %d" % (lengths.size, n))
        return cls(
            columns,
            int_column(tags, np.int32, "tags"),
            [int(c) for c in channels],
            int(nsamples),
            0,
            file,
            calibration=calibration,
            sample_interval=sample_interval,
        )

    @property
    def npulses(self) -> int:
        """Number of pulses in the batch."""
        return len(self.first)

    def to_pandas(self) -> Any:
        """A new pandas DataFrame of one row per pulse (needs pandas:
        ``pip install "korvane[pandas]"``): ``event``, ``channel``,
        ``first``, ``length`` and ``offset``. The samples stay in the batch:
        a row's are ``samples[offset:offset + length]`` (and the same slice
        of ``values``).

        Example::

            >>> f.pulses(0, 2).to_pandas()                  # doctest: +SKIP
               event  channel  first  length  offset
            0      0        0     10       3       0
            1      1        2      4       5       3
        """
        pd = _pd.pandas_module("Pulses.to_pandas")
        columns = [
            ("event", self.event),
            ("channel", self.channel),
            ("first", self.first),
            ("length", self.length),
            ("offset", self.offset),
        ]
        return _pd.frame(pd, columns)

    def to_waves(self) -> np.ndarray:
        """The dense (n, len(channels), nsamples) float64 waveforms of the batch.

        Positions no pulse covers are 0; where pulses overlap, the later one
        in the file wins, as in the dense form.
        """
        return _vsk.pulse_waves(
            self.event,
            self.channel,
            self.first,
            self.length,
            self.offset,
            self.samples,
            *self._dense_calibration(),
            event_base=self.global_start,
            nevents=len(self),
            rows=[int(c) for c in self.channels],
            nsamples=self.nsamples,
        )

    def __repr__(self) -> str:
        return "Pulses(file=%r, events [%d, %d), channels=%r, %d pulses, %d samples)" % (
            self.file,
            self.entry_start,
            self.entry_stop,
            self.channels,
            self.npulses,
            len(self.samples),
        )
