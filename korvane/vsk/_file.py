"""VskFile: one VSK file as an indexed table of events."""

import contextlib
import os
import threading
from typing import (
    Any,
    Dict,
    Iterable,
    Iterator,
    List,
    Mapping,
    Optional,
    Sequence,
    Tuple,
    Union,
    overload,
)

import numpy as np

from korvane import _vsk
from korvane._checks import (
    check_channels,
    check_chosen,
    check_count,
    check_int,
    check_path,
    check_paths,
    check_threads,
    cores,
)
from korvane._warn import warn
from korvane.edges import Edges as _Edges
from korvane.edges import _channel_params
from korvane.edges import _options as _edge_options
from korvane.vsk._batches import Event, Header, Pulses, Waves
from korvane.vsk._calibrate import CalibrationArrays, calibration_arrays
from korvane.vsk._progress import Progress, ProgressArg

__all__ = [
    "VskFile",
    "VskTruncatedWarning",
    "open",
    "iterate",
    "DEFAULT_MAX_EVENT_BYTES",
    "DEFAULT_MAX_INDEX_BYTES",
]

PathArg = Union[str, "os.PathLike[str]"]
ChannelsArg = Union[None, int, Sequence[int]]

#: Largest dense event (channels x samples x 8 bytes) a file may describe
#: unless ``max_event_bytes`` says otherwise: 256 MiB.
DEFAULT_MAX_EVENT_BYTES: int = _vsk.default_max_event_bytes

#: Largest event index built unless ``max_index_bytes`` says otherwise: 4 GiB.
#: The index holds 12 + 12 k bytes per event of a file with k used channels
#: (its offset, tag, and each section's pulse and sample counts).
DEFAULT_MAX_INDEX_BYTES: int = _vsk.default_max_index_bytes

# Dense batches of about this many bytes (at least one event). Every batch
# costs a few microseconds of its own, which small batches of large events
# pay too often, while batches much larger than the caches are filled in
# main memory. Measured on the benchmark files (wide, pulse and pulse-heavy)
# against 0.5 to 8 MiB: 2 MiB was the fastest or within a few per cent of it
# on every file; 8 MiB took twice as long.
_WAVES_BATCH_BYTES = 2 << 20
# Pulse batches cover about this many bytes of the file (their columns are
# about as large); measured the same way, 1 MiB was fastest on one thread.
_PULSES_BATCH_BYTES = 1 << 20
# The index scan reports progress (and lets Ctrl-C through) this often.
_SCAN_BUDGET = 64 << 20
# No last event: scan to the end of the file.
_NO_STOP = 2**63 - 1

_FORMS = ("pulses", "waves", "edges")
_DTYPES = {"float64": False, "float32": True}


class VskTruncatedWarning(UserWarning):
    """The last event of a file was cut by the end of the file and dropped."""


# Largest dense batch of iterate(form="waves") indexed as it is decoded.
_ONE_PASS_BYTES = 64 << 20


def _threads(threads: Optional[int]) -> int:
    n = check_threads(threads)
    return 0 if n is None else n  # 0: the decoder picks what the events are worth


def _single(dtype: Any) -> bool:
    try:
        key = np.dtype(dtype).name
    except TypeError:
        key = None
    if key not in _DTYPES:
        raise ValueError("dtype must be 'float64' or 'float32', not %r" % (dtype,))
    return _DTYPES[key]


def _limit(value: Any, name: str) -> int:
    limit = check_int(value, name)
    if limit < 0:
        raise ValueError("%s must not be negative, not %d" % (name, limit))
    # No event or index can be larger than the largest file offset.
    return min(limit, 2**63 - 1)


def _check_options(
    truncated: str, max_event_bytes: Any, max_index_bytes: Any = DEFAULT_MAX_INDEX_BYTES
) -> "tuple[int, int]":
    if truncated not in ("raise", "drop"):
        raise ValueError("truncated must be 'raise' or 'drop', not %r" % (truncated,))
    return _limit(max_event_bytes, "max_event_bytes"), _limit(max_index_bytes, "max_index_bytes")


class VskFile:
    """A VSK file as an indexed table of events.

    Use ``korvane.vsk.open``. The file stays open until ``close()`` or the
    end of a ``with`` block. The event index (one scan that skips the
    samples) is built when first needed, or at once with ``index=True``.

    A ``VskFile`` pickles (and copies with ``copy.copy``/``deepcopy``) as its
    path as given (a relative one is found from the loading process's working
    directory) and its options (``max_event_bytes``, ``max_index_bytes``,
    ``truncated``): loading opens the file again, without its index, which
    is built anew on first need. A closed file refuses to be pickled.

    One ``VskFile`` may be read by several threads at once: its reads are
    positioned reads over the index, which the first thread to need it
    builds (once) while the others wait.

    Example::

        >>> with korvane.vsk.open("run042.vsk") as f:      # doctest: +SKIP
        ...     print(len(f), f.header.channels)
        ...     ev = f[-1]                                  # last event, dense
        ...     for p in f.iterate(form="pulses"):          # all pulses, as stored
        ...         print(p.entry_start, p.npulses)
    """

    def __init__(
        self,
        path: PathArg,
        *,
        index: bool = False,
        max_event_bytes: int = DEFAULT_MAX_EVENT_BYTES,
        max_index_bytes: int = DEFAULT_MAX_INDEX_BYTES,
        truncated: str = "raise",
        progress: ProgressArg = None,
    ) -> None:
        name = check_path(path)
        limit, index_limit = _check_options(truncated, max_event_bytes, max_index_bytes)
        self._path = name
        self._drop = truncated == "drop"
        # What a pickle carries: the file reopens with the same options.
        self._options = (limit, index_limit, truncated)
        self._lock = threading.Lock()
        self._builder: Optional[int] = None  # the thread building the index
        self._tags: Optional[np.ndarray] = None
        self._src = _vsk.Source(name, limit, index_limit)
        src = self._src
        self._header = Header(
            src.nsamples, src.sample_interval, src.channels, src.channel_info, src.pos_begin
        )
        self._channels: List[int] = src.channels
        # The calibration arrays of the pulse batches of each channel choice.
        self._calibrations: Dict[Tuple[int, ...], CalibrationArrays] = {}
        if index:
            self.build_index(progress=progress)

    # ---- file ---------------------------------------------------------------

    @property
    def path(self) -> str:
        """The file name as given."""
        return self._path

    @property
    def header(self) -> Header:
        """The header: nchannels, nsamples, sample_interval, channels, channel_info."""
        return self._header

    @property
    def size(self) -> int:
        """File size in bytes."""
        return int(self._src.size)

    @property
    def closed(self) -> bool:
        return bool(self._src.closed)

    def close(self) -> None:
        """Close the file (the index and header stay readable)."""
        self._src.close()

    def __enter__(self) -> "VskFile":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __reduce__(self) -> Tuple[Any, Tuple[Any, ...]]:
        """Pickles as the path and the options; loading opens the file again.

        The index is not pickled: the reopened file builds it on first need.
        A closed file is refused (ValueError): loading it would open a file
        its owner had closed.
        """
        if self.closed:
            raise ValueError(
                "%s: a closed VskFile cannot be pickled (pickle it while it is open: "
                "loading opens the file again)" % self._path
            )
        return _reopen, (self._path,) + self._options

    def __repr__(self) -> str:
        count = "%d events" % len(self._tags) if self._tags is not None else "not indexed"
        return "VskFile(%r, %s%s)" % (self._path, count, ", closed" if self.closed else "")

    # ---- index --------------------------------------------------------------

    def build_index(self, progress: ProgressArg = None) -> None:
        """Scan the file for its events now, unless that is done already.

        progress: None, True for a tqdm bar (needs tqdm), or a callable
        ``progress(bytes_done, bytes_total)``.
        """
        self._not_from_callback()
        with self._lock:
            if self._tags is not None:
                return
            src = self._src
            total = max(0, src.size - src.pos_begin)
            bar = Progress(progress, total, "B", os.path.basename(self._path))
            self._builder = threading.get_ident()
            try:
                done = src.complete
                while not done:
                    got = src.scan(_SCAN_BUDGET, self._drop)
                    done = got.complete
                    bar.update(min(got.scanned, total))
            finally:
                self._builder = None
                bar.close()
            self._index_done()

    def _index_done(self) -> None:
        """Keep the tags of the complete index and warn of a dropped event
        (with the lock held)."""
        src = self._src
        dropped = src.dropped
        if dropped is not None:
            offset, reason = dropped.offset, dropped.reason
            warn(
                VskTruncatedWarning(
                    "%s: dropped the incomplete last event (%d bytes from byte %s to the end "
                    "of the file): %s"
                    % (self._path, src.size - offset, format(offset, ","), reason)
                )
            )
        tags = src.tags()
        tags.flags.writeable = False
        self._tags = tags

    def _indexed(self) -> np.ndarray:
        if self._tags is None:
            self.build_index()
        assert self._tags is not None
        return self._tags

    def _not_from_callback(self) -> None:
        if self._builder == threading.get_ident():
            # Called back from the progress callback: waiting for the lock
            # this thread holds would never end.
            raise RuntimeError(
                "%s: the event index is being built; the progress callback cannot use "
                "the file's events until it is done" % self._path
            )

    def _index_to(self, stop: int) -> None:
        """Index the first ``stop`` events (all there are, if fewer)."""
        self._not_from_callback()
        with self._lock:
            if self._tags is not None:
                return
            src = self._src
            self._builder = threading.get_ident()
            try:
                while not src.complete and src.nevents < stop:
                    src.scan(_SCAN_BUDGET, self._drop, stop)
            finally:
                self._builder = None
            if src.complete:
                self._index_done()

    def _held(self) -> Any:
        """The file's lock while the index may still grow (a decode from it
        must not run beside a scan), else nothing to hold."""
        if self._tags is not None:
            return contextlib.nullcontext()
        self._not_from_callback()
        return self._lock

    def _tags_of(self, a: int, b: int) -> np.ndarray:
        """The tags of events a … b - 1 (held: see _held)."""
        if self._tags is not None:
            return self._tags[a:b]
        tags = self._src.tags()[a:b]
        tags.flags.writeable = False
        return tags

    def __len__(self) -> int:
        return len(self._indexed())

    @property
    def tags(self) -> np.ndarray:
        """The tag of every event, an (n,) int32 array (read-only)."""
        return self._indexed()

    def skim(self, path: PathArg, events: Any) -> int:
        """Write a new VSK file of some of this file's events; return their number.

        The new file holds this file's header (every byte before the first
        event), then the chosen events' bytes exactly as stored, in the order
        given: a boolean mask of ``len(f)`` entries, or event numbers
        (negative count from the end; repeats are written again). It reads
        back as those events, bit for bit. The file is written under a
        temporary name next to ``path`` and renamed when complete, so that an
        interrupted skim leaves no partial file; ``path`` may not be this file.

        Example::

            >>> with korvane.vsk.open("run042.vsk") as f:           # doctest: +SKIP
            ...     keep = np.isin(np.arange(len(f)), selection.event)
            ...     f.skim("run042-pairs.vsk", keep)
        """
        from korvane.vsk._skim import byte_runs, copy_runs, event_positions

        out = check_path(path)
        n = len(self._indexed())
        chosen = event_positions(events, n, self._path)
        if os.path.exists(out) and os.path.samefile(out, self._path):
            raise ValueError("path: %s is the file being skimmed" % out)
        offsets = self._src.offsets()
        ends = np.append(offsets[1:], self._src.end_of_events)
        runs = [(0, int(self._src.pos_begin))] + byte_runs(offsets[chosen], ends[chosen])
        part = out + ".part"
        src = os.open(self._path, os.O_RDONLY)
        try:
            if os.fstat(src).st_size != self._src.size:
                raise OSError(
                    "%s: the file changed after it was opened (%d bytes then, %d now)"
                    % (self._path, self._src.size, os.fstat(src).st_size)
                )
            dst = os.open(part, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o666)
            try:
                copy_runs(src, dst, runs)
            finally:
                os.close(dst)
            os.replace(part, out)
        except BaseException:
            if os.path.exists(part):
                os.remove(part)
            raise
        finally:
            os.close(src)
        return len(chosen)

    @property
    def nbytes(self) -> int:
        """The size of the file in bytes when it was opened."""
        return int(self._src.size)

    @property
    def offsets(self) -> np.ndarray:
        """Byte offset of every event, an (n,) int64 array."""
        self._indexed()
        return self._src.offsets()

    # ---- arguments ----------------------------------------------------------

    def _range(self, start: Any, stop: Any, clamp: bool = False) -> "tuple[int, int]":
        """Events [start, stop) as non-negative bounds; negative values count
        from the end. Unless ``clamp`` (slice rules, for ``f[a:b]``), a bound
        outside -len(f) … len(f) is an IndexError: a call that names events
        the file does not hold never returns fewer events without a word."""
        a = 0 if start is None else check_int(start, "start")
        b = None if stop is None else check_int(stop, "stop")
        if self._tags is None and b is not None and 0 <= a <= b:
            # Bounds that need no event count: the index is built only as far
            # as they reach, so that the first events of a large file come
            # at the cost of those events.
            self._index_to(b)
            if self._tags is None:
                return a, b
        n = len(self._indexed())
        if not clamp:
            for name, value in (("start", a), ("stop", b)):
                if value is not None and not -n <= value <= n:
                    raise self._out_of_range(name, value, n, a, b)
        a, b, _ = slice(a, b).indices(n)
        return a, max(a, b)

    def _out_of_range(self, name: str, value: int, n: int, a: int, b: Optional[int]) -> IndexError:
        return IndexError(
            "%s %d out of range for the %d events of %s (events [%s, %s) asked)"
            % (name, value, n, self._path, a, "end" if b is None else b)
        )

    def _rows(self, channels: ChannelsArg) -> "tuple[List[int], List[int]]":
        """(positions among the used channels, channel numbers) in the order asked."""
        wanted = check_channels(channels)
        if wanted is None:
            return list(range(len(self._channels))), list(self._channels)
        check_chosen(wanted, self._channels, self._path)
        return [self._channels.index(c) for c in wanted], wanted

    # ---- dense --------------------------------------------------------------

    @overload
    def __getitem__(self, key: int) -> Event: ...
    @overload
    def __getitem__(self, key: slice) -> Waves: ...

    def __getitem__(self, key: Union[int, slice]) -> Union[Event, Waves]:
        if isinstance(key, slice):
            if key.step not in (None, 1):
                raise ValueError("event slices take no step, got %r" % (key.step,))
            a, b = self._range(key.start, key.stop, clamp=True)
            return self.read(a, b)
        i = check_int(key, "event index")
        tags = self._indexed()
        n = len(tags)
        j = i + n if i < 0 else i
        if not 0 <= j < n:
            raise IndexError(
                "event index %d out of range for the %d events of %s" % (i, n, self._path)
            )
        rows = list(range(len(self._channels)))
        waves = self._src.waves(j, j + 1, rows, False, 1)[0]
        return Event(int(tags[j]), waves, j, list(self._channels))

    def read(
        self,
        start: Optional[int] = 0,
        stop: Optional[int] = None,
        channels: ChannelsArg = None,
        dtype: str = "float64",
        threads: Optional[int] = None,
    ) -> Waves:
        """Dense waveforms of events start … stop - 1 as one ``Waves`` batch.

        start, stop: as in a slice (negative counts from the end), except
        that a bound outside -len(f) … len(f) raises IndexError (``f[a:b]``
        keeps slice rules).
        channels: channel numbers to read, in the order of the output rows
        (default: every used channel). dtype: "float64" (the values of the
        dense form) or "float32" (those values rounded). threads: decoding
        threads; None picks one per MiB of work, up to the cores this process
        may run on, so that less than 2 MiB of work is decoded on the calling
        thread (a second thread costs more than it saves there). The work is
        the events' bytes in the file plus a quarter of the dense output's
        bytes: writing the zeros of a large output is work too.

        Example::

            >>> f.read(0, 100, channels=[2]).waves.shape    # doctest: +SKIP
            (100, 1, 10000)
        """
        a, b = self._range(start, stop)
        rows, chans = self._rows(channels)
        single = _single(dtype)
        n_threads = _threads(threads)
        return self._waves(a, b, rows, chans, single, n_threads, a)

    def _waves(
        self,
        a: int,
        b: int,
        rows: List[int],
        chans: List[int],
        single: bool,
        threads: int,
        global_start: int,
    ) -> Waves:
        with self._held():
            waves = self._src.waves(a, b, rows, single, threads)
            tags = self._tags_of(a, b)
        return Waves(tags, waves, list(chans), a, self._path, global_start)

    # ---- pulses -------------------------------------------------------------

    def pulses(
        self,
        start: Optional[int] = 0,
        stop: Optional[int] = None,
        channels: ChannelsArg = None,
        threads: Optional[int] = None,
    ) -> Pulses:
        """The pulses of events start … stop - 1 as stored: one ``Pulses`` batch.

        No dense zeros are made: the cost is that of reading the file.
        ``Pulses.to_waves()`` rebuilds the dense form. Arguments as for
        ``read``; ``channels`` only selects (the rows stay in file order).

        Events not yet indexed (as on the first call after ``open``, for a
        start and stop that are not negative) are decoded while they are
        indexed, in one read of the file, when the decoding would get at most
        two threads: ``threads`` 1 or 2, or by default on a machine of one or
        two cores. The scan then runs on the calling thread, and unless
        ``threads=1`` a second thread makes the pages of large columns ready
        ahead of it. With more threads the index is built first and the
        events are decoded in parallel, which was measured to be faster. The
        batch is the same either way.

        Example::

            >>> p = f.pulses(channels=[0])                  # doctest: +SKIP
            >>> p.first[:3], p.length[:3]                   # doctest: +SKIP
        """
        unindexed = self._unindexed(start, stop)
        rows, chans = self._rows(channels)
        n_threads = _threads(threads)
        if unindexed is not None and self._decode_threads(n_threads) <= 2:
            batch = self._scan_pulses(unindexed[0], unindexed[1], rows, chans, n_threads)
            if batch is not None:
                return batch
        a, b = self._range(start, stop)
        return self._pulses(a, b, rows, chans, n_threads, a)

    def _decode_threads(self, threads: int) -> int:
        """The threads a decode of the file's events not yet indexed would
        run on (threads 0: automatic, one per MiB up to the cores)."""
        if threads:
            return threads
        rest = max(0, self._src.size - self._src.end_of_events)
        return max(1, min(cores(), rest >> 20))

    def _unindexed(self, start: Any, stop: Any) -> Optional[Tuple[int, Optional[int]]]:
        """(start, stop) when the events asked for lie beyond the index built
        so far and need no event count to find (bounds not negative, start
        before stop); None otherwise."""
        a = 0 if start is None else check_int(start, "start")
        b = None if stop is None else check_int(stop, "stop")
        if self._tags is not None or a < 0 or (b is not None and b <= a):
            return None
        if self._src.nevents > a:
            return None
        return a, b

    def _scan_pulses(
        self, a: int, b: Optional[int], rows: List[int], chans: List[int], threads: int
    ) -> Optional[Pulses]:
        """The pulses of events a … b - 1 decoded while the index is built up
        to them: one read of the file. None when the index got there first
        (another thread built it meanwhile)."""
        self._not_from_callback()
        with self._lock:
            src = self._src
            if self._tags is not None or src.nevents > a:
                return None
            self._builder = threading.get_ident()
            try:
                columns = src.scan_pulses(
                    a, _NO_STOP if b is None else b, rows, 0, self._drop, threads
                )
            finally:
                self._builder = None
            if src.complete:
                self._index_done()
            tags = src.tags()
        n = len(tags)
        if src.complete:
            # Bounds past the events the file holds are refused as _range does.
            for name, value in (("start", a), ("stop", b)):
                if value is not None and value > n:
                    raise self._out_of_range(name, value, n, a, b)
        stop = n if b is None else b
        tags = tags[a:stop]
        tags.flags.writeable = False
        return self._pulse_batch(columns, tags, chans, a, a)

    def _pulses(
        self, a: int, b: int, rows: List[int], chans: List[int], threads: int, global_start: int
    ) -> Pulses:
        with self._held():
            columns = self._src.pulses(a, b, rows, global_start - a, threads)
            tags = self._tags_of(a, b)
        return self._pulse_batch(columns, tags, chans, a, global_start)

    def _pulse_batch(
        self, columns: Any, tags: np.ndarray, chans: List[int], a: int, global_start: int
    ) -> Pulses:
        used = [c for c in self._channels if c in chans]
        arrays = self._calibrations.get(tuple(used))
        if arrays is None:
            arrays = calibration_arrays(self._calibration(used))
            assert arrays is not None
            self._calibrations[tuple(used)] = arrays
        return Pulses(
            (
                columns.event,
                columns.channel,
                columns.first,
                columns.length,
                columns.offset,
                columns.samples,
            ),
            tags,
            used,
            self._header.nsamples,
            a,
            self._path,
            global_start,
            sample_interval=self._header.sample_interval,
            _arrays=arrays,
        )

    # ---- edges --------------------------------------------------------------

    def edges(
        self,
        start: Optional[int] = 0,
        stop: Optional[int] = None,
        *,
        channels: ChannelsArg = None,
        method: Any = "cfd",
        fraction: Any = 0.3,
        delay: Any = None,
        threshold: Any = None,
        walk: Any = 0.0,
        dead_time: Any = 0.0,
        polarity: Any = 1,
        threads: Optional[int] = None,
    ) -> _Edges:
        """The edges of events start … stop - 1, found as the file is read.

        One pass over the events: no ``Pulses`` or ``values`` arrays are made,
        and the result equals ``korvane.edges.find(f.pulses(start, stop,
        channels), ...)`` with the same parameters (see ``korvane.edges`` for
        the methods and the parameters). ``start``/``stop`` as for ``read``;
        ``channels`` chooses (the rows stay in file order). threads: as for
        ``read``, with the events' bytes as the work (None: one per MiB, up
        to the cores).
        Over events not yet indexed the index is built first: finding the
        edges costs several times the scan and runs on every thread, so a
        scan on one thread that found the edges as it went would be slower.

        Example::

            >>> e = f.edges(method="fraction", channels=[0, 1, 2])  # doctest: +SKIP
            >>> e.time[:3]                                          # doctest: +SKIP
        """
        a, b = self._range(start, stop)
        options = dict(
            method=method,
            fraction=fraction,
            delay=delay,
            threshold=threshold,
            walk=walk,
            dead_time=dead_time,
            polarity=polarity,
        )
        plan = self._edge_plan(channels, options)
        return self._edges(a, b, plan, _threads(threads), a)

    def _edge_plan(self, channels: ChannelsArg, options: Any) -> Tuple[List[int], List[int], Any]:
        rows, chans = self._rows(channels)
        order = sorted(range(len(rows)), key=lambda i: rows[i])
        rows = [rows[i] for i in order]
        chans = [chans[i] for i in order]
        full = _edge_options(options)
        params = _channel_params(chans, self._channels, **full)
        return rows, chans, params

    def _edges(self, a: int, b: int, plan: Any, threads: int, global_start: int) -> _Edges:
        rows, chans, params = plan
        with self._held():
            columns = self._src.edges(a, b, rows, global_start - a, params, threads)
            tags = self._tags_of(a, b)
        return _Edges._wrap(
            columns,
            tags=tags,
            channels=list(chans),
            entry_start=a,
            entry_stop=b,
            global_start=global_start,
            file=self._path,
            nsamples=self._header.nsamples,
            sample_interval=self._header.sample_interval,
        )

    def _calibration(self, chans: Sequence[int]) -> "dict[int, tuple[float, float]]":
        info = self._header.channel_info
        return {
            c: (float(info[i]["gain"]), float(info[i]["baseline"]))
            for i, c in enumerate(self._channels)
            if c in chans
        }

    # ---- iteration ----------------------------------------------------------

    def default_step_size(
        self, form: str = "pulses", channels: ChannelsArg = None, dtype: str = "float64"
    ) -> int:
        """Events per batch that ``iterate`` uses when step_size is None.

        "waves": about 2 MiB of output per batch (at least one event), which
        pays the fixed cost of a batch seldom enough while the batch stays in
        the CPU's caches. "pulses" and "edges": about 1 MiB of the file per
        batch. Both were chosen by measurement on files of large events with
        few pulses, of small events with few pulses and of many pulses.
        """
        rows, _ = self._rows(channels)
        if form == "waves":
            item = 4 if _single(dtype) else 8
            per_event = len(rows) * self._header.nsamples * item
            return max(1, _WAVES_BATCH_BYTES // max(1, per_event))
        if form not in ("pulses", "edges"):
            raise ValueError("form must be 'pulses', 'waves' or 'edges', not %r" % (form,))
        n = len(self._indexed())
        mean = (self._src.end_of_events - self._src.pos_begin) / max(1, n)
        return max(1, int(_PULSES_BATCH_BYTES // max(1.0, mean)))

    def iterate(
        self,
        step_size: Optional[int] = None,
        form: str = "pulses",
        channels: ChannelsArg = None,
        dtype: str = "float64",
        start: Optional[int] = 0,
        stop: Optional[int] = None,
        progress: ProgressArg = None,
        threads: Optional[int] = None,
        edges: Optional[Mapping[str, Any]] = None,
    ) -> Iterator[Union[Pulses, Waves, _Edges]]:
        """Yield the events start … stop - 1 in batches of step_size events.

        form: "pulses" (``Pulses`` batches, as stored), "waves" (dense
        ``Waves`` batches) or "edges" (``korvane.edges.Edges`` batches, found
        with the keyword arguments of ``korvane.edges.find`` given as the
        dict ``edges``, e.g. ``{"method": "fraction"}``). The default
        step_size is ``default_step_size(form, channels, dtype)``: dense
        batches of about 2 MiB, pulse and edge batches of about 1 MiB of the
        file. threads: as for ``read``; the default runs a batch of less than
        2 MiB of the file on the calling thread. start, stop: as for ``read``. progress: None, True
        (tqdm bar) or a callable ``progress(events_done, events_total)``.

        Dense batches to the end of a file not yet indexed that far (stop
        None, no progress, threads=1 or the default step and threads, batches
        of at most 64 MiB) are indexed as they are decoded, in one read of the
        file: the first batch comes at once, and a fault in the file's content
        is raised by the batch that reaches it.

        Example::

            >>> for w in f.iterate(form="waves"):           # doctest: +SKIP
            ...     peak = w.waves.max(axis=2)
        """
        plan = self._plan(step_size, form, channels, dtype, threads, edges)
        if form == "waves" and stop is None and progress is None and self._tags is None:
            # Dense batches on one thread to the end of a file not yet
            # indexed: each batch is indexed as it is decoded (the total
            # a progress report needs is known only at the end). A batch's
            # array is made before the scan knows how many events it finds,
            # so only batches of a bounded size go this way.
            one_thread = plan[5] == 1 or (plan[5] == 0 and step_size is None)
            step = plan[1] or self.default_step_size(form, channels, dtype)
            per_event = len(plan[2]) * self._header.nsamples * (4 if plan[4] else 8)
            a = 0 if start is None else check_int(start, "start")
            if one_thread and a >= 0 and step * per_event <= _ONE_PASS_BYTES:
                self._index_to(a)
                if self._tags is None:
                    return self._scanning_waves(plan, a)
        a, b = self._range(start, stop)
        return self._iterate(plan, a, b, a, Progress(progress, b - a, "event", "events"))

    def _scanning_waves(self, plan: Tuple[Any, ...], a: int) -> Iterator[Waves]:
        """Dense batches from event a to the end of the file, each indexed and
        decoded in one read of its bytes while the index ends where the batch
        starts; from the index where it is ahead (another call indexed
        further meanwhile)."""
        form, step, rows, chans, single, threads, channels, dtype, _ = plan
        if step is None:
            step = self.default_step_size(form, channels, dtype)
        # Looked up once: a batch of a few events costs a few microseconds.
        src, lock, path, drop = self._src, self._lock, self._path, self._drop
        lo = a
        while True:
            self._not_from_callback()
            with lock:
                scanning = self._tags is None and src.nevents == lo
                if scanning:
                    tags, waves = src.scan_waves(lo, lo + step, rows, single, drop)
                    if src.complete:
                        self._index_done()
            if scanning:
                n = len(tags)
                if n == 0:
                    return
                tags.setflags(write=False)
                batch = Waves(tags, waves, list(chans), lo, path, lo)
            else:
                self._index_to(lo + step)
                n = min(step, src.nevents - lo)
                if n <= 0:
                    return
                batch = self._waves(lo, lo + n, rows, chans, single, threads, lo)
            yield batch
            lo += n
            if n < step:
                return

    def _plan(
        self,
        step_size: Any,
        form: str,
        channels: ChannelsArg,
        dtype: str,
        threads: Optional[int],
        edges: Optional[Mapping[str, Any]] = None,
    ) -> Tuple[Any, ...]:
        if form not in _FORMS:
            raise ValueError("form must be 'pulses', 'waves' or 'edges', not %r" % (form,))
        rows, chans = self._rows(channels)
        single = _single(dtype)
        n_threads = _threads(threads)
        step = None if step_size is None else check_count(step_size, "step_size")
        if edges is not None and form != "edges":
            raise ValueError("edges: options of the edges are for form='edges' only")
        edge_plan = self._edge_plan(channels, edges) if form == "edges" else None
        return form, step, rows, chans, single, n_threads, channels, dtype, edge_plan

    def _iterate(
        self,
        plan: Tuple[Any, ...],
        a: int,
        b: int,
        global_start: int,
        bar: Progress,
        done: int = 0,
        own_bar: bool = True,
    ) -> Iterator[Any]:
        form, step, rows, chans, single, threads, channels, dtype, edge_plan = plan
        if step is None:
            step = self.default_step_size(form, channels, dtype)
        try:
            for lo in range(a, b, step):
                hi = min(b, lo + step)
                g = global_start + lo - a
                if form == "waves":
                    batch: Any = self._waves(lo, hi, rows, chans, single, threads, g)
                elif form == "edges":
                    batch = self._edges(lo, hi, edge_plan, threads, g)
                else:
                    batch = self._pulses(lo, hi, rows, chans, threads, g)
                done += hi - lo
                bar.update(done)
                yield batch
        finally:
            if own_bar:
                bar.close()


def _reopen(path: str, max_event_bytes: int, max_index_bytes: int, truncated: str) -> VskFile:
    """A pickled ``VskFile``, opened again (see ``VskFile.__reduce__``)."""
    return VskFile(
        path, max_event_bytes=max_event_bytes, max_index_bytes=max_index_bytes, truncated=truncated
    )


def open(
    path: PathArg,
    *,
    index: bool = False,
    max_event_bytes: int = DEFAULT_MAX_EVENT_BYTES,
    max_index_bytes: int = DEFAULT_MAX_INDEX_BYTES,
    truncated: str = "raise",
    progress: ProgressArg = None,
) -> VskFile:
    """Open a VSK file for indexed reading and return a ``VskFile``.

    path: a str or os.PathLike. index: build the event index now (otherwise
    on first need). max_event_bytes: largest dense event (channels x samples
    x 8 bytes) the header may describe; larger ones are refused as a sign of
    a damaged or foreign file. max_index_bytes: largest event index (12 + 12 k
    bytes per event of k used channels, held in memory while the file is
    open); a file whose index would grow beyond it raises ValueError naming
    the event and the size the whole index would have. truncated: "raise" (default) or "drop": keep
    the complete events of a file cut in its last event, with a
    ``VskTruncatedWarning``. progress: for the index scan, None, True (tqdm
    bar) or a callable ``progress(bytes_done, bytes_total)``.

    A file that is not VSK, or whose content is malformed, raises ValueError
    naming the file and the byte offset.

    Example::

        >>> import korvane.vsk
        >>> with korvane.vsk.open("run042.vsk") as f:      # doctest: +SKIP
        ...     print(len(f), f[0].tag)
    """
    return VskFile(
        path,
        index=index,
        max_event_bytes=max_event_bytes,
        max_index_bytes=max_index_bytes,
        truncated=truncated,
        progress=progress,
    )


def iterate(
    paths: Union[PathArg, Iterable[PathArg]],
    step_size: Optional[int] = None,
    form: str = "pulses",
    channels: ChannelsArg = None,
    dtype: str = "float64",
    progress: ProgressArg = None,
    threads: Optional[int] = None,
    max_event_bytes: int = DEFAULT_MAX_EVENT_BYTES,
    truncated: str = "raise",
    edges: Optional[Mapping[str, Any]] = None,
    max_index_bytes: int = DEFAULT_MAX_INDEX_BYTES,
) -> Iterator[Union[Pulses, Waves, _Edges]]:
    """Yield the events of several VSK files, in order, in batches.

    Each file is opened, indexed, read and closed in turn. A batch never
    spans two files: ``file`` names its file, ``entry_start`` is its first
    event in that file and ``global_start`` counted over all files so far;
    a ``Pulses`` or ``Edges`` batch's ``event`` column counts like
    ``global_start``. Arguments as for ``VskFile.iterate`` and ``open``.

    progress counts events, over all files: None, True (a tqdm bar) or a
    callable ``progress(events_done, events_total)``. The total is the number
    of events in the files opened so far: each file is indexed when its turn
    comes (indexing every file first would read the run twice), so the total
    grows as the files are opened, is exact from the start for one file, and
    is the run's from the last file on.

    Example::

        >>> runs = sorted(pathlib.Path("runs").glob("*.vsk"))
        >>> for p in korvane.vsk.iterate(runs):             # doctest: +SKIP
        ...     print(p.file, p.global_start, p.npulses)
    """
    names = check_paths(paths)
    _check_options(truncated, max_event_bytes, max_index_bytes)
    if form not in _FORMS:
        raise ValueError("form must be 'pulses', 'waves' or 'edges', not %r" % (form,))
    _single(dtype)
    _threads(threads)
    if step_size is not None:
        check_count(step_size, "step_size")
    if edges is not None and form != "edges":
        raise ValueError("edges: options of the edges are for form='edges' only")
    bar = Progress(progress, None, "event", "events")
    return _iterate_files(
        names,
        step_size,
        form,
        channels,
        dtype,
        threads,
        (max_event_bytes, max_index_bytes),
        truncated,
        bar,
        edges,
    )


def _iterate_files(
    names: List[str],
    step_size: Optional[int],
    form: str,
    channels: ChannelsArg,
    dtype: str,
    threads: Optional[int],
    limits: "tuple[int, int]",
    truncated: str,
    bar: Progress,
    edges: Optional[Mapping[str, Any]] = None,
) -> Iterator[Any]:
    global_start = 0
    try:
        for name in names:
            with VskFile(
                name, max_event_bytes=limits[0], max_index_bytes=limits[1], truncated=truncated
            ) as f:
                plan = f._plan(step_size, form, channels, dtype, threads, edges)
                n = len(f)
                bar.set_total(global_start + n)
                yield from f._iterate(plan, 0, n, global_start, bar, global_start, False)
                global_start += n
    finally:
        bar.close()
