"""Many VSK files on many cores: lazy Dask collections and the hit road per partition.

A run is split into *partitions*: ranges of consecutive events of one file.
A partition holds only the file's path and its event range, so it pickles to
a few bytes and any worker can read it. The event counts come from each
file's index, scanned in parallel tasks of the active Dask scheduler (a
``dask.distributed`` client if one is running, else local threads).

- ``read_pulses(paths, step_size)``: a ``dask.bag.Bag`` with one partition per
  event range, holding that range's ``korvane.vsk.Pulses`` batch.
- ``read_edges(paths, step_size, method=..., ...)``: a ``dask.bag.Bag`` with one
  partition per event range, holding that range's ``korvane.edges.Edges``,
  found in the workers straight from the files (``VskFile.edges``).
- ``read_waves(paths, step_size)``: a ``dask.array.Array`` of shape
  ``(nevents, nchannels, nsamples)`` with one chunk per event range; the chunk
  sizes are known.
- ``select(paths, find_hits, r, step_size=...)``: reads each partition, runs the
  caller's ``find_hits`` on its batch, keeps the best key choice of every
  ``r``-combination (``korvane.hits.best``) and, by default, a disjoint set of
  combinations per event (``korvane.hits.disjoint``). The per-partition results
  concatenate into one ``Selection`` of numpy arrays; with ``hits=True`` it
  holds every hit found too.

The collections are typed by what they compute (``Lazy[Selection]``,
``LazyBag[Pulses]``, ``LazyBag[Edges]``, ``LazyArray``): subclasses of the
Dask types that add only the type of ``compute()``.

Results do not depend on the number of workers or on the order in which the
partitions run: each partition's disjoint selection draws from its own seed,
derived from one seed of the caller and the partition's place in the run.
Each worker process keeps the last few files it read open, with their indexes,
shared by its threads: a file's index is scanned once per process.

Example::

    from dask.distributed import Client
    import korvane.dask as kd

    client = Client()                   # all local cores; Client("tcp://host:8786") for a cluster
    waves = kd.read_waves(["run1.vsk", "run2.vsk"], step_size=10_000)
    mean_wave = waves.mean(axis=0).compute()
    sel = kd.select(["run1.vsk", "run2.vsk"], my_find_hits, 2, step_size=10_000,
                    seed=42, hits=True).compute()
    sel.sums[:, 3]                      # summed kinetic energy of each kept combination
    sel.hits.t                          # the time of every hit found in the run
"""

from __future__ import annotations

import collections
import dataclasses
import functools
import operator
import os
import threading
from typing import (
    Any,
    Callable,
    Dict,
    Generic,
    Iterable,
    List,
    Mapping,
    NoReturn,
    Optional,
    Sequence,
    Set,
    Tuple,
    TypeVar,
    Union,
    cast,
)

import numpy as np

try:
    import dask.array as da
    import dask.bag as db
    from dask.base import compute
    from dask.delayed import Delayed, delayed
except ImportError as _missing:  # pragma: no cover - exercised only without the extra
    raise ImportError("korvane.dask needs Dask: pip install 'korvane[dask]'") from _missing

from korvane import _pandas
from korvane import edges as _edges
from korvane import hits as _hits
from korvane import vsk as _vsk
from korvane._checks import check_channels, check_count, check_paths, check_threads

__all__ = [
    "Lazy",
    "LazyArray",
    "LazyBag",
    "Partition",
    "Selection",
    "partition_seed",
    "partitions",
    "read_edges",
    "read_pulses",
    "read_waves",
    "select",
]

PathLike = Union[str, "os.PathLike[str]"]

T = TypeVar("T")


def _untyped(base: Any) -> Any:
    """``super()`` as Dask's own collection classes, whose methods carry no
    annotations (the typed subclasses below give them theirs)."""
    return base


def _retyped(collection: Any, cls: type) -> Any:
    """The Dask collection itself, its class made ``cls``: a subclass that
    adds no state, only the type of what ``compute`` gives."""
    object.__setattr__(collection, "__class__", cls)
    return collection


class Lazy(Delayed, Generic[T]):
    """A ``dask.delayed.Delayed`` that type checkers know computes to a ``T``.

    In all else a Delayed: ``dask.compute(lazy)``, ``client.compute(lazy)``
    and ``lazy.compute(scheduler=...)`` run it, ``persist`` gives a Lazy
    again, and it pickles (for a task of a distributed scheduler, say).
    ``select`` returns a ``Lazy[Selection]``.

    Example::

        >>> sel: Selection = select(paths, find_hits, 2, 1000).compute()  # doctest: +SKIP
    """

    __slots__ = ()

    def compute(self, **kwargs: Any) -> T:
        """The computed value (keyword arguments as for ``dask.compute``)."""
        return cast(T, _untyped(super()).compute(**kwargs))

    def __dask_postpersist__(self) -> Tuple[Callable[..., Any], Tuple[Any, ...]]:
        rebuild, args = _untyped(super()).__dask_postpersist__()
        return _persisted, (rebuild, tuple(args))


def _persisted(dsk: Any, rebuild: Callable[..., Any], args: Tuple[Any, ...], **kwargs: Any) -> Any:
    return _retyped(rebuild(dsk, *args, **kwargs), Lazy)


class LazyBag(db.Bag, Generic[T]):
    """A ``dask.bag.Bag`` that type checkers know computes to a ``List[T]``.

    ``read_pulses`` returns a ``LazyBag[korvane.vsk.Pulses]`` and
    ``read_edges`` a ``LazyBag[korvane.edges.Edges]``; what ``.map`` and the
    other Bag methods give is typed as Dask types it.

    Example::

        >>> batches: List[Pulses] = read_pulses(paths, 1000).compute()   # doctest: +SKIP
    """

    __slots__ = ()

    def compute(self, **kwargs: Any) -> List[T]:
        """The computed elements, one per partition here (keyword arguments
        as for ``dask.compute``)."""
        return cast(List[T], _untyped(super()).compute(**kwargs))


class LazyArray(da.Array):
    """A ``dask.array.Array`` that type checkers know computes to a numpy array.

    ``read_waves`` returns one; what slicing and the array methods give is
    typed as Dask types it.

    Example::

        >>> waves: np.ndarray = read_waves(paths, 1000).compute()       # doctest: +SKIP
    """

    __slots__ = ()

    def compute(self, **kwargs: Any) -> np.ndarray:
        """The computed array (keyword arguments as for ``dask.compute``)."""
        return cast(np.ndarray, _untyped(super()).compute(**kwargs))


# The files open in this process, shared by all its threads, so that each
# file's index is scanned once per process however many threads and
# collections read it. Reads of one VskFile may run in several threads at
# once: they are positioned reads over an index that no longer changes once
# built, and the file's own lock lets one thread build the index while the
# others wait for it. A file that changed on disk since it was opened (other
# size or modification time) is opened anew. The least recently used file
# falls out when more are open; it closes when the last task reading it lets
# go of it, so that no read in flight loses its file.
_CACHE_SIZE = 8
_files: "collections.OrderedDict[Tuple[str, int, int], Any]" = collections.OrderedDict()
_files_lock = threading.Lock()


def _after_fork() -> None:
    # A child forked while another thread held the lock would wait forever.
    global _files_lock
    _files_lock = threading.Lock()
    _files.clear()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_after_fork)


@dataclasses.dataclass(frozen=True)
class Partition:
    """Events ``[start, stop)`` of the file ``path``, the ``index``-th partition of a run.

    ``file_index`` is the file's position in the run's list of paths and
    ``entry_start`` the run-wide number of the partition's first event (the
    events of all earlier files counted before it).

    Example::

        >>> p = Partition("run1.vsk", file_index=0, start=0, stop=500, entry_start=0, index=0)
        >>> p.nevents
        500
    """

    path: str
    file_index: int
    start: int
    stop: int
    entry_start: int
    index: int
    #: The file's events and bytes when the run was laid out (None: not
    #: known). A file that no longer has them fails its partition's task.
    file_events: Optional[int] = None
    file_bytes: Optional[int] = None

    @property
    def nevents(self) -> int:
        """The number of events in the partition."""
        return self.stop - self.start


@dataclasses.dataclass(frozen=True)
class _FileInfo:
    nevents: int
    nsamples: int
    channels: Tuple[int, ...]
    nbytes: int = 0


@dataclasses.dataclass(frozen=True, repr=False, eq=False)
class Selection:
    """The combinations kept by ``select``, one row each, over a whole run.

    - ``files``: the run's paths; ``file`` (m,) indexes into it;
    - ``event`` (m,): the event's number in its file; ``entry`` (m,): its number
      in the run, counting the events of earlier files first; ``tag`` (m,);
    - ``t``, ``x``, ``y`` (m, r): the member hits' values;
    - ``flag`` (m,) int32: the largest flag among the members that carry one,
      where ``flag_mask`` (m,) is true (no member has a flag where it is false);
    - ``sums`` (m, 4): the summed pz, px, py, ke of the chosen key per member;
    - ``key`` (m,): the chosen keys joined with ",";
    - ``members`` (m, r) int64: the member hits' numbers in the run, counting
      the hits of earlier events first: their rows of ``hits``;
    - ``nevents``: the number of events read; ``nhits``: the number of hits
      ``find_hits`` found in them;
    - ``summary``: with ``select(..., summary=fn)``, the sum over the run's
      partitions, in run order, of ``fn(hits)`` for each partition's hits
      (a histogram of them, say); else None;
    - ``hits``: with ``select(..., hits=True)``, every hit ``find_hits``
      found, as one ``korvane.hits.Hits`` over the run's events in run order
      (its event ``e`` is the run's entry ``e``; ``t``, ``x``, ``y``,
      ``results``, ``mask``, ``keys`` and the flags as ``find_hits`` gave
      them); else None.

    Rows come in run order: by file, then event, then as ``korvane.hits.best``
    orders them within an event.

    Example::

        >>> sel = select(paths, find_hits, 2, step_size=1000, seed=1).compute()  # doctest: +SKIP
        >>> p = np.sqrt((sel.sums[:, :3] ** 2).sum(axis=1))                   # doctest: +SKIP
        >>> sel = select(paths, find_hits, 2, 1000, seed=1, hits=True).compute()  # doctest: +SKIP
        >>> tof = np.histogram(sel.hits.t, bins=500)   # every hit    # doctest: +SKIP
        >>> sel.hits.t[sel.members]        # (m, 2): the same as sel.t    # doctest: +SKIP
    """

    files: Tuple[str, ...]
    file: np.ndarray
    event: np.ndarray
    entry: np.ndarray
    tag: np.ndarray
    t: np.ndarray
    x: np.ndarray
    y: np.ndarray
    flag: np.ndarray
    flag_mask: np.ndarray
    sums: np.ndarray
    key: np.ndarray
    members: np.ndarray
    nevents: int
    nhits: int
    summary: Any = None
    hits: Optional[_hits.Hits] = None

    def __len__(self) -> int:
        return len(self.event)

    def to_pandas(self) -> Any:
        """A new pandas DataFrame of one row per kept combination (needs pandas:
        ``pip install "korvane[pandas]"``). Columns: ``file`` (the path, a
        categorical over ``files``), ``event``, ``entry``, ``tag``,
        ``members_0`` … ``members_<r-1>``, ``t_0`` … ``t_<r-1>``, ``x_0`` …,
        ``y_0`` … (the member hits'), ``flag``, ``flag_mask``, ``key``, and
        the sums ``pz``, ``px``, ``py``, ``ke``. ``summary``, ``nevents``,
        ``nhits`` and ``hits`` stay on the Selection; with
        ``select(..., hits=True)``, ``sel.hits.to_pandas()`` is the table of
        every hit, indexed by the hit numbers that the ``members_*`` columns
        hold (its ``event`` column is the run's entry).

        Example::

            >>> df = sel.to_pandas()                                    # doctest: +SKIP
            >>> df.groupby("file", observed=True).size()                # doctest: +SKIP
            >>> df.to_parquet("pairs.parquet")                          # doctest: +SKIP
            >>> every = sel.hits.to_pandas()                            # doctest: +SKIP
            >>> every.loc[df.members_0, "t"]        # the first members' hits  # doctest: +SKIP
        """
        pd = _pandas.pandas_module("Selection.to_pandas")
        # A path listed twice in the run is one category.
        where = {p: i for i, p in enumerate(dict.fromkeys(self.files))}
        paths = list(where)
        codes = np.array([where[p] for p in self.files], dtype=np.int64)
        r = self.t.shape[1] if self.t.ndim == 2 else 0
        columns: List[Tuple[str, Any]] = [
            ("file", pd.Categorical.from_codes(codes[self.file], categories=paths)),
            ("event", self.event),
            ("entry", self.entry),
            ("tag", self.tag),
        ]
        columns += _pandas.split("members", self.members, r)
        for name in ("t", "x", "y"):
            columns += _pandas.split(name, getattr(self, name), r)
        columns += [("flag", self.flag), ("flag_mask", self.flag_mask), ("key", self.key)]
        columns += _pandas.sums(self.sums)
        return _pandas.frame(pd, columns)

    def __repr__(self) -> str:
        r = self.t.shape[1] if self.t.ndim == 2 else 0
        return "<Selection: %d combinations of %d hits from %d events in %d files>" % (
            len(self),
            r,
            self.nevents,
            len(self.files),
        )


def _path_list(paths: Union[PathLike, Iterable[PathLike]]) -> List[str]:
    out = check_paths(paths)
    if not out:
        raise ValueError("paths is empty: give at least one VSK file")
    return out


def _check_step_size(step_size: Any) -> int:
    return check_count(step_size, "step_size")


def _check_channels(channels: Any) -> Optional[Tuple[int, ...]]:
    chans = check_channels(channels)
    return None if chans is None else tuple(chans)


def _naming(exc: BaseException, path: str) -> BaseException:
    """The exception itself if its message names the file, else one that does."""
    text = str(exc)
    if path in text or os.path.basename(path) in text:
        return exc
    message = "%s: %s" % (path, text or type(exc).__name__)
    try:
        named = type(exc)(message)
    except Exception:
        named = RuntimeError(message)
    return named


def _raise_named(exc: BaseException, path: str) -> NoReturn:
    """Raises ``exc``, caught in a call on ``path``, so that it names the
    file: as it is if it does, else renamed with ``exc`` as its cause. The
    process's open copy of the file is dropped first, so that the next task
    opens it anew instead of reusing what failed."""
    _forget(path)
    named = _naming(exc, path)
    if named is exc:
        raise exc
    raise named from exc


def _open(path: str) -> Any:
    """The process's open copy of ``path`` as it is on disk now; the index is
    built on first need, by whichever thread needs it first."""
    st = os.stat(path)
    key = (path, st.st_size, st.st_mtime_ns)
    with _files_lock:
        f = _files.get(key)
        if f is not None:
            _files.move_to_end(key)
            return f
        # Opening reads the header only: cheap enough to do under the lock,
        # which keeps two threads from opening (and scanning) one file twice.
        f = _vsk.open(path)
        for old in [k for k in _files if k[0] == path]:
            del _files[old]  # an earlier version of the file
        _files[key] = f
        while len(_files) > _CACHE_SIZE:
            _files.popitem(last=False)
    return f


def _forget(path: str) -> None:
    """Drops the process's open copy of ``path`` after a failure, so that the
    next task opens the file anew instead of reusing what failed."""
    with _files_lock:
        for key in [k for k in _files if k[0] == path]:
            del _files[key]


def _scan(path: str, channels: Optional[Tuple[int, ...]]) -> _FileInfo:
    try:
        f = _open(path)
        header = f.header
        used = tuple(int(c) for c in header.channels)
        if channels is not None:
            missing = [c for c in channels if c not in used]
            if missing:
                raise ValueError(
                    "%s: channels %s are not among the file's used channels %s"
                    % (path, missing, list(used))
                )
            used = channels
        return _FileInfo(len(f), int(header.nsamples), used, f.nbytes)
    except Exception as exc:
        _raise_named(exc, path)


def _scan_all(paths: List[str], channels: Optional[Tuple[int, ...]]) -> List[_FileInfo]:
    tasks = [delayed(_scan, pure=False)(p, channels) for p in paths]
    return list(compute(*tasks))


def _layout(paths: List[str], infos: Sequence[_FileInfo], step_size: int) -> List[Partition]:
    parts: List[Partition] = []
    entry = 0
    for file_index, (path, info) in enumerate(zip(paths, infos)):
        for start in range(0, info.nevents, step_size):
            stop = min(start + step_size, info.nevents)
            parts.append(
                Partition(
                    path,
                    file_index,
                    start,
                    stop,
                    entry + start,
                    len(parts),
                    info.nevents,
                    info.nbytes,
                )
            )
        entry += info.nevents
    return parts


def partitions(paths: Union[PathLike, Iterable[PathLike]], step_size: int) -> List[Partition]:
    """Split a run into ranges of at most ``step_size`` consecutive events of one file.

    ``paths`` is one path or a sequence of them (``str`` or ``os.PathLike``), in
    run order. The files' indexes are scanned in parallel on the active Dask
    scheduler; a file that cannot be read raises with its name in the message.
    A file without events gives no partition.

    Example::

        >>> parts = partitions(["run1.vsk", "run2.vsk"], step_size=10_000)  # doctest: +SKIP
        >>> [(p.path, p.start, p.stop) for p in parts]                    # doctest: +SKIP
        [('run1.vsk', 0, 10000), ('run1.vsk', 10000, 12345), ('run2.vsk', 0, 9876)]
    """
    step = _check_step_size(step_size)
    names = _path_list(paths)
    return _layout(names, _scan_all(names, None), step)


def partition_seed(seed: int, partition: Partition) -> int:
    """The seed of one partition's disjoint selection, derived from the run's ``seed``.

    It depends on ``seed``, the file's position in the run and the partition's
    first event, never on which worker runs it or when:
    ``SeedSequence(seed, spawn_key=(file_index, start)).generate_state(1, uint32)[0]``.

    Example::

        >>> p = Partition("run1.vsk", file_index=0, start=0, stop=500, entry_start=0, index=0)
        >>> partition_seed(42, p) == partition_seed(42, p)
        True
    """
    sequence = np.random.SeedSequence(seed, spawn_key=(partition.file_index, partition.start))
    return int(sequence.generate_state(1, np.uint32)[0])


def _read(
    part: Partition,
    form: str,
    channels: Optional[Tuple[int, ...]],
    dtype: str,
    edges: Optional[Dict[str, Any]] = None,
) -> Any:
    try:
        f = _open(part.path)
        if part.file_bytes is not None and f.nbytes != part.file_bytes:
            # Checked before the index is built: a file cut inside an event
            # is named as changed, not as damaged.
            raise ValueError(
                "%s changed after the run was laid out: it had %d bytes (%s events) then "
                "and has %d bytes now; its partition holds events [%d, %d)"
                % (
                    part.path,
                    part.file_bytes,
                    part.file_events,
                    f.nbytes,
                    part.start,
                    part.stop,
                )
            )
        n = len(f)
        if part.file_events is not None and n != part.file_events:
            raise ValueError(
                "%s changed after the run was laid out: it had %d events then and has %d "
                "events now; its partition holds events [%d, %d)"
                % (part.path, part.file_events, n, part.start, part.stop)
            )
        if part.stop > n:
            # Reading would clamp the range like a slice: a file cut after
            # the run was laid out would give fewer events without a word.
            raise ValueError(
                "%s has %d events now, fewer than when the run was laid out: its partition "
                "holds events [%d, %d)" % (part.path, n, part.start, part.stop)
            )
        chans = None if channels is None else list(channels)
        # One decoding thread per task: the cores are Dask's to share out.
        if form == "pulses":
            return f.pulses(part.start, part.stop, channels=chans, threads=1)
        if form == "edges":
            return f.edges(part.start, part.stop, channels=chans, threads=1, **(edges or {}))
        return f.read(part.start, part.stop, channels=chans, dtype=dtype, threads=1)
    except Exception as exc:
        _raise_named(exc, part.path)


def _pulses_partition(part: Partition, channels: Optional[Tuple[int, ...]]) -> List[Any]:
    return [_read(part, "pulses", channels, "float64")]


def _edges_partition(
    part: Partition, channels: Optional[Tuple[int, ...]], edges: Dict[str, Any]
) -> List[Any]:
    return [_read(part, "edges", channels, "float64", edges)]


def _edge_options(
    options: Optional[Mapping[str, Any]],
    paths: Sequence[str],
    infos: Sequence[_FileInfo],
) -> Dict[str, Any]:
    """The options of the edges, checked now against every file's channels, so
    that a bad parameter fails here and not in a worker."""
    full = _edges._options(options)
    for path, info in zip(paths, infos):
        try:
            _edges._channel_params(list(info.channels), None, **full)
        except ValueError as exc:
            raise _naming(exc, path) from None
    return full


def read_edges(
    paths: Union[PathLike, Iterable[PathLike]],
    step_size: int,
    channels: Optional[Sequence[int]] = None,
    *,
    method: Any = "cfd",
    fraction: Any = 0.3,
    delay: Any = None,
    threshold: Any = None,
    walk: Any = 0.0,
    dead_time: Any = 0.0,
    polarity: Any = 1,
) -> LazyBag[_edges.Edges]:
    """A lazy ``dask.bag.Bag`` of the run's edges, one ``korvane.edges.Edges`` per partition
    (a ``LazyBag``: ``compute()`` is typed ``List[Edges]``).

    Each bag partition holds one element: the edges of at most ``step_size``
    events of one file (see ``partitions``), found in the worker straight from
    the file with ``VskFile.edges`` and the parameters of
    ``korvane.edges.find`` (checked now against every file's channels). To
    select combinations and also sum something over all the hits of the same
    edges (a detector image), use ``select(..., form="edges",
    summary=...)``: one pass, each partition's edges found once.

    Example::

        >>> bag = read_edges(paths, 10_000, method="cfd", delay=2, threshold=20.0)  # doctest: +SKIP
        >>> nedges = bag.map(len).sum().compute()                                 # doctest: +SKIP
    """
    step = _check_step_size(step_size)
    chans = _check_channels(channels)
    names = _path_list(paths)
    infos = _scan_all(names, chans)
    options = _edge_options(
        dict(
            method=method,
            fraction=fraction,
            delay=delay,
            threshold=threshold,
            walk=walk,
            dead_time=dead_time,
            polarity=polarity,
        ),
        names,
        infos,
    )
    parts = _layout(names, infos, step)
    if not parts:
        return cast("LazyBag[_edges.Edges]", _retyped(db.from_sequence([], npartitions=1), LazyBag))
    read = delayed(_edges_partition, pure=True)
    bag = db.from_delayed([read(p, chans, options) for p in parts])
    return cast("LazyBag[_edges.Edges]", _retyped(bag, LazyBag))


def _waves_partition(part: Partition, channels: Optional[Tuple[int, ...]], dtype: str) -> Any:
    return _read(part, "waves", channels, dtype).waves


def read_pulses(
    paths: Union[PathLike, Iterable[PathLike]],
    step_size: int,
    channels: Optional[Sequence[int]] = None,
) -> LazyBag[_vsk.Pulses]:
    """A lazy ``dask.bag.Bag`` of the run's zero-suppressed pulses, one batch per partition
    (a ``LazyBag``: ``compute()`` is typed ``List[Pulses]``).

    Each bag partition holds one element: the ``korvane.vsk.Pulses`` batch of
    at most ``step_size`` events of one file (see ``partitions``), optionally
    of the given ``channels`` only. Map your own per-batch code over it with
    ``.map``; the batches are read in the workers.

    Example::

        >>> bag = read_pulses(["run1.vsk", "run2.vsk"], step_size=10_000)      # doctest: +SKIP
        >>> npulses = bag.map(lambda p: len(p.event)).sum().compute()        # doctest: +SKIP
    """
    step = _check_step_size(step_size)
    chans = _check_channels(channels)
    names = _path_list(paths)
    parts = _layout(names, _scan_all(names, chans), step)
    if not parts:
        return cast("LazyBag[_vsk.Pulses]", _retyped(db.from_sequence([], npartitions=1), LazyBag))
    read = delayed(_pulses_partition, pure=True)
    bag = db.from_delayed([read(p, chans) for p in parts])
    return cast("LazyBag[_vsk.Pulses]", _retyped(bag, LazyBag))


_DTYPES = ("float64", "float32")


def read_waves(
    paths: Union[PathLike, Iterable[PathLike]],
    step_size: int,
    channels: Optional[Sequence[int]] = None,
    dtype: str = "float64",
) -> LazyArray:
    """A lazy ``dask.array.Array`` of the run's dense waveforms (a ``LazyArray``:
    ``compute()`` is typed as a numpy array).

    Its shape is ``(nevents, k, nsamples)`` with ``k`` the number of channels
    read (all used channels, or ``channels``), and it has one chunk of at most
    ``step_size`` events per partition, of known size. Every file must have
    the same ``nsamples`` and channels; ``dtype`` is "float64" or "float32".

    Example::

        >>> waves = read_waves(["run1.vsk", "run2.vsk"], step_size=2_000)   # doctest: +SKIP
        >>> waves.chunks[0]                                              # doctest: +SKIP
        (2000, 2000, 345, 2000, 1876)
        >>> waves[:, 0].max(axis=1).compute()                            # doctest: +SKIP
    """
    step = _check_step_size(step_size)
    chans = _check_channels(channels)
    if dtype not in _DTYPES:
        raise ValueError("dtype must be one of %s, not %r" % (", ".join(map(repr, _DTYPES)), dtype))
    names = _path_list(paths)
    infos = _scan_all(names, chans)
    first = infos[0]
    for path, info in zip(names[1:], infos[1:]):
        if (info.nsamples, info.channels) != (first.nsamples, first.channels):
            raise ValueError(
                "%s has channels %s of %d samples, but %s has channels %s of %d: "
                "the waves of one array need the same shape"
                % (
                    path,
                    list(info.channels),
                    info.nsamples,
                    names[0],
                    list(first.channels),
                    first.nsamples,
                )
            )
    shape = (len(first.channels), first.nsamples)
    parts = _layout(names, infos, step)
    if not parts:
        chunks = ((0,),) + tuple((n,) for n in shape)
        return cast(
            LazyArray, _retyped(da.zeros((0,) + shape, dtype=dtype, chunks=chunks), LazyArray)
        )
    read = delayed(_waves_partition, pure=True)
    meta = np.empty((0, 0, 0), dtype=dtype)
    blocks = [
        da.from_delayed(read(p, chans, dtype), shape=(p.nevents,) + shape, dtype=dtype, meta=meta)
        for p in parts
    ]
    return cast(LazyArray, _retyped(da.concatenate(blocks, axis=0), LazyArray))


_FORMS = ("pulses", "waves", "edges")


def _select_partition(
    part: Partition,
    find_hits: Callable[[Any], Any],
    r: int,
    form: str,
    channels: Optional[Tuple[int, ...]],
    white_list: Any,
    choice_white_list: Any,
    disjoint: bool,
    seed: int,
    threads: Optional[int],
    edges: Optional[Dict[str, Any]] = None,
    summary: Optional[Callable[[Any], Any]] = None,
    order: Optional[str] = None,
    keep_hits: bool = False,
) -> Selection:
    batch = _read(part, form, channels, "float64", edges)
    where = "%s events [%d, %d)" % (part.path, part.start, part.stop)
    try:
        h = find_hits(batch)
    except Exception as exc:
        if hasattr(exc, "add_note"):
            exc.add_note("in find_hits on " + where)
        raise
    if not isinstance(h, _hits.Hits):
        raise TypeError(
            "find_hits must return a korvane.hits.Hits, not %s (on %s)" % (type(h).__name__, where)
        )
    nevents = len(h.offsets) - 1
    if nevents != part.nevents:
        raise ValueError(
            "find_hits returned hits of %d events for a batch of %d events (on %s)"
            % (nevents, part.nevents, where)
        )
    total = None
    if summary is not None:
        try:
            total = summary(h)
        except Exception as exc:
            if hasattr(exc, "add_note"):
                exc.add_note("in summary on " + where)
            raise
    b = _hits.best(h, r, white_list, choice_white_list, threads=threads)
    if disjoint:
        scores = None if order is None else b.sqsum
        b = b.select(
            _hits.disjoint(b, seed=partition_seed(seed, part), order=scores, threads=threads)
        )
    local = np.asarray(b.event, dtype=np.int64)
    members = np.asarray(b.members, dtype=np.int64).reshape(len(local), r)
    return Selection(
        files=(part.path,),
        file=np.full(len(local), part.file_index, dtype=np.int64),
        event=local + part.start,
        entry=local + part.entry_start,
        tag=np.asarray(batch.tags)[local],
        t=np.asarray(h.t)[members],
        x=np.asarray(h.x)[members],
        y=np.asarray(h.y)[members],
        flag=np.asarray(b.flag, dtype=np.int32),
        flag_mask=np.asarray(b.flag_mask, dtype=bool),
        sums=np.asarray(b.sums, dtype=np.float64).reshape(len(local), 4),
        key=np.asarray(b.key),
        members=members,
        nevents=part.nevents,
        nhits=h.nhits,
        summary=total,
        hits=h if keep_hits else None,
    )


def _run_hits(pieces: Sequence[Selection], where: Sequence[str]) -> _hits.Hits:
    """The partitions' hits as one Hits over the run's events, in run order."""
    keys = pieces[0].hits.keys if pieces and pieces[0].hits is not None else ()
    parts: List[_hits.Hits] = []
    for piece, place in zip(pieces, where):
        h = piece.hits
        assert h is not None
        if h.keys != keys:
            raise ValueError(
                "find_hits gave hits of keys %r on %s but of keys %r on %s: the hits of "
                "one run need the same keys" % (keys, where[0], h.keys, place)
            )
        parts.append(h)

    def cat(arrays: List[np.ndarray], empty: np.ndarray) -> np.ndarray:
        return np.concatenate(arrays) if arrays else empty

    k = len(keys)
    counts = [np.diff(h.offsets) for h in parts]
    offsets = np.concatenate([[0], np.cumsum(cat(counts, np.empty(0, np.int64)))])
    flag = flag_mask = None
    if any(h.flag is not None for h in parts):
        # Partitions without flags join as hits that carry none.
        flag = cat(
            [h.flag if h.flag is not None else np.zeros(h.nhits, np.int32) for h in parts],
            np.empty(0, np.int32),
        )
        if any(h.flag is None or h.flag_mask is not None for h in parts):
            flag_mask = cat(
                [
                    np.zeros(h.nhits, bool)
                    if h.flag is None
                    else (np.ones(h.nhits, bool) if h.flag_mask is None else h.flag_mask)
                    for h in parts
                ],
                np.empty(0, bool),
            )
    return _hits.Hits(
        offsets.astype(np.int64),
        cat([h.t for h in parts], np.empty(0)),
        cat([h.x for h in parts], np.empty(0)),
        cat([h.y for h in parts], np.empty(0)),
        cat([h.results for h in parts], np.empty((0, k, 4))),
        cat([h.mask for h in parts], np.empty((0, k), bool)),
        keys,
        flag,
        flag_mask=flag_mask,
    )


def _concatenate(
    pieces: Sequence[Selection],
    files: Tuple[str, ...],
    r: int,
    summarised: bool = False,
    where: Optional[Sequence[str]] = None,
) -> Selection:
    """The partitions' selections as one, in run order; with ``where`` (a
    description of each partition, for messages) their hits too."""

    def cat(name: str, empty: np.ndarray) -> np.ndarray:
        arrays = [getattr(p, name) for p in pieces]
        return np.concatenate(arrays) if arrays else empty

    # Each partition numbers its hits from 0: the run counts earlier partitions' first.
    first_hit = np.cumsum([0] + [p.nhits for p in pieces])
    members = [p.members + first_hit[i] for i, p in enumerate(pieces)]
    return Selection(
        files=files,
        file=cat("file", np.empty(0, np.int64)),
        event=cat("event", np.empty(0, np.int64)),
        entry=cat("entry", np.empty(0, np.int64)),
        tag=cat("tag", np.empty(0, np.int32)),
        t=cat("t", np.empty((0, r))),
        x=cat("x", np.empty((0, r))),
        y=cat("y", np.empty((0, r))),
        flag=cat("flag", np.empty(0, np.int32)),
        flag_mask=cat("flag_mask", np.empty(0, bool)),
        sums=cat("sums", np.empty((0, 4))),
        key=cat("key", np.empty(0, dtype=object)),
        members=np.concatenate(members) if members else np.empty((0, r), np.int64),
        nevents=sum(p.nevents for p in pieces),
        nhits=int(first_hit[-1]),
        summary=(
            functools.reduce(operator.add, [p.summary for p in pieces])
            if summarised and pieces
            else None
        ),
        hits=None if where is None else _run_hits(pieces, where),
    )


def _key_set(keys: Optional[Iterable[str]], name: str) -> Optional[Set[str]]:
    if keys is None:
        return None
    if isinstance(keys, (str, bytes)):
        raise TypeError(
            "%s must be a set of key names, not a single %s" % (name, type(keys).__name__)
        )
    out = set(keys)
    for k in out:
        if not isinstance(k, str):
            raise TypeError("%s must hold str key names, not %s" % (name, type(k).__name__))
    return out


def select(
    paths: Union[PathLike, Iterable[PathLike]],
    find_hits: Callable[[Any], Any],
    r: int,
    step_size: int,
    *,
    form: str = "pulses",
    channels: Optional[Sequence[int]] = None,
    white_list: Optional[Iterable[str]] = None,
    choice_white_list: Optional[Iterable[str]] = None,
    disjoint: bool = True,
    seed: Optional[int] = None,
    threads: Optional[int] = 1,
    edges: Optional[Mapping[str, Any]] = None,
    summary: Optional[Callable[[Any], Any]] = None,
    order: Optional[str] = None,
    hits: bool = False,
) -> Lazy[Selection]:
    """The hit road over a whole run, as one lazy ``Selection``.

    Per partition of at most ``step_size`` events (see ``partitions``), in the
    workers:

    1. read the batch: ``korvane.vsk`` ``Pulses`` (``form="pulses"``),
       ``Waves`` (``form="waves"``) or ``korvane.edges.Edges``
       (``form="edges"``, found with the parameters of ``korvane.edges.find``
       given as the dict ``edges``), optionally of some ``channels`` only;
    2. ``find_hits(batch)``: your hit finding and analysis, returning a
       ``korvane.hits.Hits`` with one event per event of the batch, in order;
    3. ``korvane.hits.best(hits, r, white_list, choice_white_list, threads=threads)``;
    4. with ``disjoint`` (the default), keep ``korvane.hits.disjoint``'s rows,
       seeded by ``partition_seed(seed, partition)``; with ``order="sqsum"``
       visited in ascending |sum p|**2 (``disjoint(b, order=b.sqsum)``), so
       that the combinations closest to momentum balance are kept first.

    With ``summary``, a function of a partition's ``Hits`` (all of them, not
    only the selected), ``summary(hits)`` is computed in the same task and
    the results are added up over the run in run order into
    ``Selection.summary``: a histogram of every hit comes from the same pass,
    with no second reading or hit finding. With ``hits=True`` the
    ``Selection`` also holds every hit found, as one ``korvane.hits.Hits``
    over the run (``Selection.hits``; ``Selection.members`` are its rows):
    what needs all the hits but no fixed histogram (a time-of-flight
    spectrum binned later, another selection of the same hits, one event's
    hits next to its waveforms) needs no second pass either. They come to
    the caller's process: a run's hits must fit in its memory.

    ``find_hits`` must be picklable (a module-level function, or a closure that
    cloudpickle can send) when a distributed scheduler runs the graph. Without
    ``seed``, one is drawn now from the operating system, so that the graph
    gives the same result however often a task is retried. ``threads`` is
    passed to ``korvane.hits.best`` and ``disjoint``; the default of 1 leaves the cores to Dask.

    Returns a ``Lazy[Selection]``, a ``dask.delayed.Delayed`` whose
    ``.compute()`` gives the ``Selection`` (and type checkers know it).
    The result depends on the files, the arguments (``step_size`` too: it
    sets the partitions, and so the seeds) and ``seed``, never on the number
    of workers or the order the partitions run in. An error in a file
    names the file; an error in ``find_hits`` carries a note naming the file
    and the event range.

    Example::

        >>> import korvane.dask as kd                                     # doctest: +SKIP
        >>> sel = kd.select(paths, find_hits, 2, step_size=5_000, seed=7,
        ...                 choice_white_list={"C+,O+", "O+,C+"}).compute() # doctest: +SKIP
        >>> sel                                                            # doctest: +SKIP
        <Selection: 11873 combinations of 2 hits from 20000 events in 4 files>
        >>> every = kd.select(paths, find_hits, 2, 5_000, seed=7,
        ...                   hits=True).compute()                     # doctest: +SKIP
        >>> every.hits                                                     # doctest: +SKIP
        Hits(nevents=20000, nhits=61250, keys=('C+', 'O+'), flags=none)
        >>> np.histogram(every.hits.t, bins=400, range=(0, 2000))          # doctest: +SKIP
    """
    step = _check_step_size(step_size)
    if not callable(find_hits):
        raise TypeError("find_hits must be callable, not %s" % type(find_hits).__name__)
    check_count(r, "r")
    if form not in _FORMS:
        raise ValueError("form must be 'pulses', 'waves' or 'edges', not %r" % (form,))
    if edges is not None and form != "edges":
        raise ValueError("edges: options of the edges are for form='edges' only")
    chans = _check_channels(channels)
    if seed is None:
        seed = int(np.random.SeedSequence().entropy)  # type: ignore[arg-type]
    else:
        try:
            np.random.SeedSequence(seed)
        except (TypeError, ValueError) as exc:
            raise type(exc)("seed must be a non-negative int: %s" % exc) from None
    threads = check_threads(threads)
    if order not in (None, "sqsum"):
        raise ValueError("order must be None or 'sqsum', not %r" % (order,))
    white = _key_set(white_list, "white_list")
    choice_white = _key_set(choice_white_list, "choice_white_list")
    names = _path_list(paths)
    infos = _scan_all(names, chans)
    parts = _layout(names, infos, step)
    if summary is not None and not callable(summary):
        raise TypeError("summary must be callable, not %s" % type(summary).__name__)
    options = _edge_options(edges, names, infos) if form == "edges" else None
    task = delayed(_select_partition, pure=True)
    pieces = [
        task(
            p,
            find_hits,
            int(r),
            form,
            chans,
            white,
            choice_white,
            bool(disjoint),
            seed,
            threads,
            options,
            summary,
            order,
            bool(hits),
        )
        for p in parts
    ]
    where = ["%s events [%d, %d)" % (p.path, p.start, p.stop) for p in parts] if hits else None
    done = delayed(_concatenate, pure=True)(
        pieces, tuple(names), int(r), summary is not None, where
    )
    return cast("Lazy[Selection]", _retyped(done, Lazy))
