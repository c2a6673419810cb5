"""The columnar road: the hits of whole runs as flat numpy arrays.

The hits of many events are held as arrays; combinations, the key choice of
smallest squared momentum and disjoint selections are computed in C++ over
all events at once, in parallel and without the interpreter lock. Members are
hit indices and keys are key indices; joined key names are made only for the
rows that are kept, when they are first asked for.

>>> from korvane import hits
>>> h = hits.from_events([[
...     {"t": 1.0, "x": 0.0, "y": 0.0, "as_": {"p": {"pz": 1.0, "px": 0.0, "py": 0.0, "ke": 1.0}}},
...     {"t": 2.0, "x": 0.0, "y": 0.0, "as_": {"p": {"pz": 0.0, "px": 1.0, "py": 0.0, "ke": 1.0}},
...      "flag": 3},
... ]])
>>> b = hits.best(h, 2)
>>> b.members.tolist(), b.key.tolist(), b.sums.tolist()
([[0, 1]], ['p,p'], [[1.0, 1.0, 0.0, 2.0]])
"""

from __future__ import annotations

import importlib
import numbers
import operator
import os
from typing import Any, Dict, Iterable, List, Optional, Sequence, Tuple, Union

import numpy as np

from korvane import _hits
from korvane import _pandas as _pd
from korvane._threads import check_threads, cores

__all__ = [
    "Hits",
    "Combinations",
    "Best",
    "from_events",
    "combinations",
    "min_sqsum",
    "best",
    "disjoint",
    "to_events",
    "to_awkward",
    "from_awkward",
    "DEFAULT_MAX_ROWS",
]

#: The default limit on the rows of one result: key-choice rows for
#: :func:`combinations`, combinations for :func:`best` and :func:`min_sqsum`.
DEFAULT_MAX_ROWS = 100_000_000

_INT32 = (-(2**31), 2**31 - 1)
_COMPONENTS = ("pz", "px", "py", "ke")

Record = Dict[str, Any]


# ---- argument conversion ---------------------------------------------------


def _readonly(a: np.ndarray) -> np.ndarray:
    if not a.flags.aligned:
        # The engine reads whole values; an array at an odd address (a view
        # into a byte buffer) is copied to one that is not.
        a = a.copy()
    v = a.view()
    v.flags.writeable = False
    return v


def _shape_text(shape: Tuple[int, ...]) -> str:
    return "(" + ", ".join(str(n) for n in shape) + ("," if len(shape) == 1 else "") + ")"


def _check_shape(a: np.ndarray, name: str, shape: Tuple[int, ...], what: str) -> None:
    if a.shape != shape:
        raise ValueError(
            "%s must have the shape %s = %s, got %s"
            % (name, what, _shape_text(shape), _shape_text(a.shape))
        )


def _float_array(value: Any, name: str) -> np.ndarray:
    a = np.asarray(value)
    if a.dtype.kind not in "iuf":
        raise TypeError("%s must be a real numeric array, got dtype %s" % (name, a.dtype))
    if a.dtype != np.float64 or not a.flags.c_contiguous:
        a = np.ascontiguousarray(a, dtype=np.float64)
    return _readonly(a)


def _index_array(value: Any, name: str) -> np.ndarray:
    """int64 indices; floats only where every value is a whole number."""
    a = np.asarray(value)
    if a.ndim != 1:
        raise ValueError("%s must be one-dimensional, got shape %s" % (name, _shape_text(a.shape)))
    if a.dtype.kind == "f":
        bad = np.flatnonzero(~np.isfinite(a) | (a != np.round(a)))
        if bad.size:
            i = int(bad[0])
            what = "NaN" if np.isnan(a[i]) else repr(float(a[i]))
            raise ValueError("%s[%d] = %s is not an index" % (name, i, what))
        if a.size and (a.min() < -(2.0**63) or a.max() >= 2.0**63):
            i = int(np.argmax(np.abs(a)))
            raise ValueError("%s[%d] = %r is out of the int64 range" % (name, i, float(a[i])))
    elif a.dtype.kind == "u":
        big = np.flatnonzero(a > np.iinfo(np.int64).max)
        if big.size:
            i = int(big[0])
            raise ValueError("%s[%d] = %d is out of the int64 range" % (name, i, int(a[i])))
    elif a.dtype.kind != "i":
        raise TypeError("%s must be an integer array, got dtype %s" % (name, a.dtype))
    if a.dtype != np.int64 or not a.flags.c_contiguous:
        a = np.ascontiguousarray(a, dtype=np.int64)
    return _readonly(a)


def _flag_array(value: Any, name: str) -> np.ndarray:
    a = np.asarray(value)
    if a.dtype.kind not in "iu":
        raise TypeError("%s must be an integer array, got dtype %s" % (name, a.dtype))
    if a.dtype != np.int32:
        bad = np.flatnonzero((a < _INT32[0]) | (a > _INT32[1]))
        if bad.size:
            i = int(bad[0])
            raise ValueError("%s[%d] = %d is out of the int32 range" % (name, i, int(a.flat[i])))
    if a.dtype != np.int32 or not a.flags.c_contiguous:
        a = np.ascontiguousarray(a, dtype=np.int32)
    return _readonly(a)


def _bool_array(value: Any, name: str) -> np.ndarray:
    a = np.asarray(value)
    if a.dtype.kind in "iu":
        bad = np.flatnonzero((a != 0) & (a != 1))
        if bad.size:
            i = int(bad[0])
            raise ValueError(
                "%s holds %d at flat position %d; a mask holds only 0 and 1"
                % (name, int(a.flat[i]), i)
            )
        a = a.astype(bool)
    elif a.dtype != np.bool_:
        raise TypeError("%s must be a boolean array, got dtype %s" % (name, a.dtype))
    if not a.flags.c_contiguous:
        a = np.ascontiguousarray(a)
    return _readonly(a)


def _u8(a: np.ndarray) -> np.ndarray:
    return a.view(np.uint8)


def _keys_tuple(keys: Any, name: str = "keys") -> Tuple[str, ...]:
    if isinstance(keys, (str, bytes)) or not isinstance(keys, Iterable):
        raise TypeError("%s must be a sequence of str, got %s" % (name, type(keys).__name__))
    out = tuple(keys)
    seen: Dict[str, int] = {}
    for i, k in enumerate(out):
        if not isinstance(k, str):
            raise TypeError("%s[%d] must be a str, got %s" % (name, i, type(k).__name__))
        if k in seen:
            raise ValueError("%s[%d] = %r repeats %s[%d]" % (name, i, k, name, seen[k]))
        seen[k] = i
    return out


def _threads(threads: Optional[int]) -> int:
    # The engine's own thread count works out what the work is worth; None
    # offers it every core.
    n = check_threads(threads)
    return cores() if n is None else n


def _max_rows(max_rows: int) -> int:
    if isinstance(max_rows, bool) or not isinstance(max_rows, numbers.Integral):
        raise TypeError("max_rows must be an int, got %s" % type(max_rows).__name__)
    if max_rows < 0:
        raise ValueError("max_rows must not be negative, got %d" % max_rows)
    return min(int(max_rows), 2**64 - 1)


def _r(r: int) -> int:
    if isinstance(r, bool) or not isinstance(r, numbers.Integral):
        raise TypeError("r must be an int, got %s" % type(r).__name__)
    if r < 1:
        raise ValueError("r must be at least 1, got %d" % r)
    # No event holds more than 2**31 - 1 hits worth combining.
    return min(int(r), 2**31 - 1)


def _str_set(white_list: Any, name: str) -> List[str]:
    if isinstance(white_list, (str, bytes)) or not isinstance(white_list, Iterable):
        raise TypeError(
            "%s must be a collection of str, got %s" % (name, type(white_list).__name__)
        )
    out = list(white_list)
    for k in out:
        if not isinstance(k, str):
            raise TypeError("%s holds %r, not a str" % (name, k))
    return out


def _allowed_keys(white_list: Any, keys: Tuple[str, ...], strict: bool) -> Optional[np.ndarray]:
    if white_list is None:
        return None
    wanted = _str_set(white_list, "white_list")
    if strict:
        known = set(keys)
        for name in wanted:
            if name not in known:
                raise ValueError(
                    "white_list: %r is not a key of the hits (keys: %s); strict=False "
                    "lets names that match nothing pass" % (name, ", ".join(map(repr, keys)))
                )
    chosen = set(wanted)
    return np.array([k in chosen for k in keys], dtype=np.uint8)


#: Most key choices a choice_white_list may allow: names over keys holding
#: commas can be split in many ways.
_MAX_CHOICE_TUPLES = 1 << 20


def _split_joined(name: str, keys: Tuple[str, ...], r: int) -> List[Tuple[int, ...]]:
    """Every r-tuple of key indices whose joined name is `name`; keys holding
    commas can make more than one. The splits are counted first over the
    places after commas (at most (commas + 1) * r states), so the work is in
    proportion to the name and the splits it has, never exponential."""
    n = len(name)
    starts = [0] + [i + 1 for i, ch in enumerate(name) if ch == ","]
    # Keys matching at each start, with where they end: at the end of the
    # name, or just before a comma.
    at: Dict[int, List[Tuple[int, int]]] = {}
    for pos in starts:
        found = []
        for k, key in enumerate(keys):
            end = pos + len(key)
            if name.startswith(key, pos) and (end == n or name[end] == ","):
                found.append((k, end))
        at[pos] = found
    # ways[d][pos]: splits of name[pos:] into the members d .. r - 1.
    ways: List[Dict[int, int]] = [dict() for _ in range(r)]
    for d in range(r - 1, -1, -1):
        for pos in starts:
            total = 0
            for _, end in at[pos]:
                if d == r - 1:
                    total += end == n
                elif end < n:
                    total += ways[d + 1].get(end + 1, 0)
            ways[d][pos] = min(total, _MAX_CHOICE_TUPLES + 1)
    if ways[0].get(0, 0) > _MAX_CHOICE_TUPLES:
        raise ValueError(
            "choice_white_list: %r splits into more than %d key choices of %d keys"
            % (name, _MAX_CHOICE_TUPLES, r)
        )
    out: List[Tuple[int, ...]] = []

    def walk(pos: int, prefix: Tuple[int, ...]) -> None:
        d = len(prefix)
        for k, end in at[pos]:
            if d == r - 1:
                if end == n:
                    out.append(prefix + (k,))
            elif end < n and ways[d + 1].get(end + 1, 0):
                walk(end + 1, prefix + (k,))

    if ways[0].get(0, 0):
        walk(0, ())
    return out


def _choice_tuples(
    white_list: Any, keys: Tuple[str, ...], r: int, strict: bool
) -> Optional[np.ndarray]:
    if white_list is None:
        return None
    tuples = set()
    for name in _str_set(white_list, "choice_white_list"):
        split = _split_joined(name, keys, r)
        if strict and not split:
            raise ValueError(
                "choice_white_list: %r is no choice of %d of the keys %s; strict=False lets "
                "names that match nothing pass" % (name, r, ", ".join(map(repr, keys)))
            )
        tuples.update(split)
        if len(tuples) > _MAX_CHOICE_TUPLES:
            raise ValueError(
                "choice_white_list allows more than %d key choices" % _MAX_CHOICE_TUPLES
            )
    out = np.array(sorted(tuples), dtype=np.int32).reshape(len(tuples), r)
    return out


def _strict(strict: Any) -> bool:
    if not isinstance(strict, bool):
        raise TypeError("strict must be a bool, not %s" % type(strict).__name__)
    return strict


def _need(obj: Any, cls: type, name: str) -> None:
    if not isinstance(obj, cls):
        raise TypeError(
            "%s must be a korvane.hits.%s, got %s" % (name, cls.__name__, type(obj).__name__)
        )


# ---- result types ----------------------------------------------------------


class Hits:
    """The hits of a run of events, as flat arrays.

    Hit ``i`` belongs to event ``e`` when ``offsets[e] <= i < offsets[e + 1]``.
    ``results[i, k]`` holds pz, px, py, ke of hit ``i`` under ``keys[k]`` where
    ``mask[i, k]`` is true. ``flag`` holds one int32 flag per hit, or is None
    when no hit has one; ``flag_mask``, when given, marks the hits that carry
    their flag. A hit's keys are its masked keys in key-index order.

    Arrays of the right dtype that are C-contiguous are kept without a copy,
    as read-only views; other array-likes are converted once. The caller's
    arrays are never changed.

    >>> import numpy as np
    >>> h = Hits([0, 2], t=[1.0, 2.0], x=[0.0, 0.0], y=[0.0, 0.0],
    ...          results=np.ones((2, 1, 4)), mask=np.ones((2, 1), bool), keys=("p",))
    >>> h
    Hits(nevents=1, nhits=2, keys=('p',), flags=none)
    """

    __slots__ = ("offsets", "t", "x", "y", "results", "mask", "keys", "flag", "flag_mask")

    offsets: np.ndarray
    t: np.ndarray
    x: np.ndarray
    y: np.ndarray
    results: np.ndarray
    mask: np.ndarray
    keys: Tuple[str, ...]
    flag: Optional[np.ndarray]
    flag_mask: Optional[np.ndarray]

    def __init__(
        self,
        offsets: Any,
        t: Any,
        x: Any,
        y: Any,
        results: Any,
        mask: Any,
        keys: Sequence[str],
        flag: Any = None,
        *,
        flag_mask: Any = None,
    ) -> None:
        keys_ = _keys_tuple(keys)
        t_ = _float_array(t, "t")
        if t_.ndim != 1:
            raise ValueError("t must be one-dimensional, got shape %s" % _shape_text(t_.shape))
        nhits = t_.shape[0]
        x_ = _float_array(x, "x")
        y_ = _float_array(y, "y")
        _check_shape(x_, "x", (nhits,), "that of t")
        _check_shape(y_, "y", (nhits,), "that of t")
        off = _index_array(offsets, "offsets")
        if off.shape[0] == 0:
            raise ValueError("offsets must hold at least one entry, 0 for a run of no events")
        if off[0] != 0:
            raise ValueError("offsets must start at 0: offsets[0] = %d" % off[0])
        down = np.flatnonzero(off[1:] < off[:-1])
        if down.size:
            i = int(down[0]) + 1
            raise ValueError(
                "offsets must not decrease: offsets[%d] = %d after %d" % (i, off[i], off[i - 1])
            )
        if off[-1] != nhits:
            raise ValueError(
                "offsets must end at the number of hits %d: offsets[%d] = %d"
                % (nhits, off.shape[0] - 1, off[-1])
            )
        res = _float_array(results, "results")
        _check_shape(res, "results", (nhits, len(keys_), 4), "(nhits, nkeys, 4)")
        mask_ = _bool_array(mask, "mask")
        _check_shape(mask_, "mask", (nhits, len(keys_)), "(nhits, nkeys)")
        flag_ = None if flag is None else _flag_array(flag, "flag")
        if flag_ is not None:
            _check_shape(flag_, "flag", (nhits,), "(nhits,)")
        fmask = None
        if flag_mask is not None:
            if flag_ is None:
                raise ValueError("flag_mask needs flag: without flag no hit has a flag")
            fmask = _bool_array(flag_mask, "flag_mask")
            _check_shape(fmask, "flag_mask", (nhits,), "(nhits,)")
        self.offsets, self.t, self.x, self.y = off, t_, x_, y_
        self.results, self.mask, self.keys = res, mask_, keys_
        self.flag, self.flag_mask = flag_, fmask

    @property
    def nevents(self) -> int:
        """The number of events."""
        return int(self.offsets.shape[0]) - 1

    @property
    def nhits(self) -> int:
        """The number of hits over all events."""
        return int(self.t.shape[0])

    def __repr__(self) -> str:
        if self.flag is None:
            flags = "none"
        elif self.flag_mask is None:
            flags = "all"
        else:
            flags = "%d of %d" % (int(self.flag_mask.sum()), self.nhits)
        return "Hits(nevents=%d, nhits=%d, keys=%r, flags=%s)" % (
            self.nevents,
            self.nhits,
            self.keys,
            flags,
        )

    def to_pandas(self) -> Any:
        """A new pandas DataFrame of one row per hit (needs pandas:
        ``pip install "korvane[pandas]"``).

        The index is the hit index (what ``members`` holds). Columns:
        ``event`` (int64), ``t``, ``x``, ``y``, then ``flag`` (int32) when the
        hits have flags and ``flag_mask`` (bool) when it was given, then per
        key ``"<key>.mask"`` (bool: the hit has a result under the key) and
        ``"<key>.pz"``, ``"<key>.px"``, ``"<key>.py"``, ``"<key>.ke"``
        (float64, NaN where it has none).

        >>> import numpy as np
        >>> h = Hits([0, 1, 2], [1.0, 2.0], [0.5, 0.0], [0.0, -0.5], np.ones((2, 1, 4)),
        ...          np.array([[True], [False]]), ("H+",))
        >>> h.to_pandas()  # doctest: +SKIP
           event    t    x    y  H+.mask  H+.pz  H+.px  H+.py  H+.ke
        0      0  1.0  0.5  0.0     True    1.0    1.0    1.0    1.0
        1      1  2.0  0.0 -0.5    False    NaN    NaN    NaN    NaN
        """
        pd = _pd.pandas_module("Hits.to_pandas")
        counts = np.diff(self.offsets)
        columns: List[Tuple[str, Any]] = [
            ("event", np.repeat(np.arange(self.nevents, dtype=np.int64), counts)),
            ("t", self.t),
            ("x", self.x),
            ("y", self.y),
        ]
        if self.flag is not None:
            columns.append(("flag", self.flag))
        if self.flag_mask is not None:
            columns.append(("flag_mask", self.flag_mask))
        columns += _pd.key_results(self.keys, self.results, self.mask)
        return _pd.frame(pd, columns)

    def _engine_args(
        self,
    ) -> Tuple[np.ndarray, np.ndarray, np.ndarray, Optional[np.ndarray], Optional[np.ndarray]]:
        fmask = None if self.flag_mask is None else _u8(self.flag_mask)
        return (self.offsets, self.results, _u8(self.mask), self.flag, fmask)


# ---- rows of the result tables ---------------------------------------------


def _row_positions(rows: Any, n: int) -> np.ndarray:
    """The positions among ``n`` rows (int64, each in range) that an int
    (negative from the end), a slice, a boolean mask of length ``n`` or an
    integer index array selects."""
    if isinstance(rows, slice):
        return np.arange(*rows.indices(n), dtype=np.int64)
    if isinstance(rows, numbers.Integral) and not isinstance(rows, bool):
        i = operator.index(rows)
        if not -n <= i < n:
            raise IndexError("index %d is out of range for %d rows" % (i, n))
        return np.array([i % n], dtype=np.int64)
    sel = np.asarray(rows)
    if sel.ndim == 0 and sel.dtype.kind in "iu":
        return _row_positions(int(sel), n)
    if sel.dtype == np.bool_:
        if sel.shape != (n,):
            raise ValueError(
                "the mask must have the shape (%d,), got %s" % (n, _shape_text(sel.shape))
            )
        return np.flatnonzero(sel)
    if sel.size == 0 and not isinstance(rows, np.ndarray):
        sel = sel.astype(np.int64)  # [] selects no rows
    if sel.dtype.kind not in "iu":
        raise TypeError(
            "rows must be a boolean mask or an integer index array, got dtype %s" % sel.dtype
        )
    if sel.ndim != 1:
        raise ValueError("rows must be one-dimensional, got shape %s" % _shape_text(sel.shape))
    far = (sel >= n) if sel.dtype.kind == "u" else (sel >= n) | (sel < -n)
    bad = np.flatnonzero(far)
    if bad.size:
        i = int(bad[0])
        raise IndexError("rows[%d] = %d is out of range for %d rows" % (i, int(sel[i]), n))
    pos = sel.astype(np.int64)
    return np.where(pos < 0, pos + n, pos)


def _frozen(a: np.ndarray) -> np.ndarray:
    """``a`` (a new array nobody else holds) C-contiguous and read-only."""
    a = np.ascontiguousarray(a)
    a.flags.writeable = False
    return a


def _records(columns: Sequence[Tuple[str, np.ndarray]], n: int) -> np.ndarray:
    """A new structured array of ``n`` records, one field per column."""
    fields = [(name, a.dtype, a.shape[1:]) for name, a in columns]
    size = sum(a.dtype.itemsize * int(np.prod(a.shape[1:])) for _, a in columns)
    if size >= 2**31:
        raise ValueError("to_numpy: a record of %d bytes is beyond numpy's records" % size)
    out = np.empty(n, dtype=np.dtype(fields))
    for name, a in columns:
        out[name] = a
    return out


def _array_copy(obj: Any, dtype: Any, copy: Optional[bool]) -> np.ndarray:
    # __array__ for numpy 1.x (no copy argument) and 2.x.
    if copy is False:
        raise ValueError(
            "a %s holds no record array to share: np.asarray makes one with to_numpy(), "
            "a copy" % type(obj).__name__
        )
    a: np.ndarray = obj.to_numpy()
    return a if dtype is None else a.astype(dtype, copy=False)


class Combinations:
    """Every r-combination of each event's taking-part hits, with every key choice.

    Combination ``j`` belongs to ``event[j]`` and holds the global hit indices
    ``members[j]``; ``flag[j]`` is its largest member flag where
    ``flag_mask[j]``. Its key-choice rows are
    ``row_offsets[j]:row_offsets[j + 1]``: row ``i`` chose key
    ``choices[i, s]`` for member ``s`` and sums to ``sums[i]`` (pz, px, py,
    ke). Made by :func:`combinations`.

    A table of combinations: ``len(c)`` counts them, and ``c[i]`` (an int,
    negative from the end), ``c[start:stop:step]``, ``c[mask]`` and
    ``c[indices]`` give a Combinations of the chosen ones with their rows, as
    :meth:`select` does. ``np.asarray(c)`` is :meth:`to_numpy`.

    >>> import numpy as np
    >>> h = Hits([0, 2], [1.0, 2.0], [0.0, 0.0], [0.0, 0.0], np.ones((2, 2, 4)),
    ...          np.ones((2, 2), bool), ("p", "d"))
    >>> c = combinations(h, 2)
    >>> c.choices.tolist()
    [[0, 0], [1, 0], [0, 1], [1, 1]]
    """

    __slots__ = (
        "hits",
        "r",
        "event",
        "members",
        "flag",
        "flag_mask",
        "row_offsets",
        "choices",
        "sums",
    )

    hits: Hits
    r: int
    event: np.ndarray
    members: np.ndarray
    flag: np.ndarray
    flag_mask: np.ndarray
    row_offsets: np.ndarray
    choices: np.ndarray
    sums: np.ndarray

    def __init__(self, hits: Hits, r: int, arrays: Tuple[np.ndarray, ...]) -> None:
        self.hits, self.r = hits, r
        ev, mem, flag, fmask, rows, ch, sums = arrays
        self.event, self.members, self.flag = _readonly(ev), _readonly(mem), _readonly(flag)
        self.flag_mask = _readonly(fmask.view(bool))
        self.row_offsets, self.choices, self.sums = _readonly(rows), _readonly(ch), _readonly(sums)

    @property
    def keys(self) -> Tuple[str, ...]:
        """The key names of the hits the combinations were made of."""
        return self.hits.keys

    def select(self, rows: Any) -> "Combinations":
        """The combinations an int (negative from the end), a slice, a boolean
        mask of length ``len(self)`` or an integer index array selects, in
        that order, each with its key-choice rows; ``row_offsets`` of the
        result starts at 0. The arrays are new and read-only.

        >>> import numpy as np
        >>> h = Hits([0, 3], [1.0, 2.0, 3.0], [0.0] * 3, [0.0] * 3, np.ones((3, 2, 4)),
        ...          np.ones((3, 2), bool), ("p", "d"))
        >>> c = combinations(h, 2)
        >>> s = c.select([2, 0])
        >>> s.members.tolist(), s.row_offsets.tolist(), len(c[-1]), len(c[::2])
        ([[1, 2], [0, 1]], [0, 4, 8], 1, 2)
        """
        pos = _row_positions(rows, len(self))
        first = self.row_offsets[pos]
        count = self.row_offsets[pos + 1] - first
        offsets = np.zeros(len(pos) + 1, dtype=np.int64)
        np.cumsum(count, out=offsets[1:])
        # Row k of the result is row first[j] + (k - offsets[j]) of self,
        # for the combination j it falls in.
        take = np.repeat(first - offsets[:-1], count) + np.arange(offsets[-1], dtype=np.int64)
        out = Combinations.__new__(Combinations)
        out.hits, out.r = self.hits, self.r
        for name in ("event", "members", "flag", "flag_mask"):
            setattr(out, name, _frozen(getattr(self, name)[pos]))
        out.row_offsets = _frozen(offsets)
        out.choices, out.sums = _frozen(self.choices[take]), _frozen(self.sums[take])
        return out

    def __getitem__(self, rows: Any) -> "Combinations":
        """``self.select(rows)``."""
        return self.select(rows)

    def to_numpy(self) -> np.ndarray:
        """A new structured array of one record per combination: ``event``
        (int64), ``members`` (r int64), ``flag`` (int32), ``flag_mask`` (bool)
        and its key-choice rows ``first_row`` and ``nrows`` (int64), so that
        its rows are ``first_row:first_row + nrows``.

        >>> import numpy as np
        >>> h = Hits([0, 3], [1.0, 2.0, 3.0], [0.0] * 3, [0.0] * 3, np.ones((3, 2, 4)),
        ...          np.ones((3, 2), bool), ("p", "d"))
        >>> a = np.asarray(combinations(h, 2))
        >>> a.dtype.names
        ('event', 'members', 'flag', 'flag_mask', 'first_row', 'nrows')
        >>> a["first_row"].tolist(), a["nrows"].tolist()
        ([0, 4, 8], [4, 4, 4])
        """
        rows = self.row_offsets
        columns = [
            ("event", self.event),
            ("members", self.members),
            ("flag", self.flag),
            ("flag_mask", self.flag_mask),
            ("first_row", rows[:-1]),
            ("nrows", rows[1:] - rows[:-1]),
        ]
        return _records(columns, len(self))

    def __array__(self, dtype: Any = None, copy: Optional[bool] = None) -> np.ndarray:
        """``self.to_numpy()``, for ``np.asarray``."""
        return _array_copy(self, dtype, copy)

    def __len__(self) -> int:
        return int(self.event.shape[0])

    def to_pandas(self) -> Any:
        """A new pandas DataFrame of one row per combination (needs pandas:
        ``pip install "korvane[pandas]"``), the columns of :meth:`to_numpy`
        with ``members`` split: ``event``, ``members_0`` … ``members_<r-1>``,
        ``flag``, ``flag_mask``, ``first_row`` and ``nrows`` (its key-choice
        rows are ``choices[first_row:first_row + nrows]`` and the same rows
        of ``sums``).

        >>> import numpy as np
        >>> h = Hits([0, 2], [1.0, 2.0], [0.0, 0.0], [0.0, 0.0], np.ones((2, 2, 4)),
        ...          np.ones((2, 2), bool), ("p", "d"))
        >>> combinations(h, 2).to_pandas()  # doctest: +SKIP
           event  members_0  members_1  flag  flag_mask  first_row  nrows
        0      0          0          1     0      False          0      4
        """
        pd = _pd.pandas_module("Combinations.to_pandas")
        rows = self.row_offsets
        columns: List[Tuple[str, Any]] = [("event", self.event)]
        columns += _pd.split("members", self.members, self.r)
        columns += [
            ("flag", self.flag),
            ("flag_mask", self.flag_mask),
            ("first_row", rows[:-1]),
            ("nrows", rows[1:] - rows[:-1]),
        ]
        return _pd.frame(pd, columns)

    def __repr__(self) -> str:
        return "Combinations(r=%d, combinations=%d, rows=%d, keys=%r)" % (
            self.r,
            len(self),
            self.sums.shape[0],
            self.keys,
        )


class Best:
    """One key choice per combination: the one of smallest pz² + px² + py².

    ``event``, ``members``, ``flag`` and ``flag_mask`` are as in
    :class:`Combinations`; ``choice[j]`` holds the chosen key index of each
    member, ``sums[j]`` the summed pz, px, py, ke and ``key[j]`` the joined
    key name (member keys in member order, joined with ","). Made by
    :func:`best` and :func:`min_sqsum`.

    A table of rows: ``len(b)`` counts them, and ``b[i]`` (an int, negative
    from the end), ``b[start:stop:step]``, ``b[mask]`` and ``b[indices]``
    give a Best of the chosen rows, as :meth:`select` does.
    ``np.asarray(b)`` is :meth:`to_numpy`.

    >>> import numpy as np
    >>> res = np.zeros((2, 2, 4)); res[:, 1, 0] = 1.0
    >>> h = Hits([0, 2], [1.0, 2.0], [0.0, 0.0], [0.0, 0.0], res, np.ones((2, 2), bool), ("p", "d"))
    >>> best(h, 2).key.tolist()
    ['p,p']
    """

    __slots__ = ("hits", "r", "event", "members", "flag", "flag_mask", "choice", "sums", "_key")

    hits: Hits
    r: int
    event: np.ndarray
    members: np.ndarray
    flag: np.ndarray
    flag_mask: np.ndarray
    choice: np.ndarray
    sums: np.ndarray

    def __init__(self, hits: Hits, r: int, arrays: Tuple[np.ndarray, ...]) -> None:
        self.hits, self.r = hits, r
        ev, mem, flag, fmask, choice, sums = arrays
        self.event, self.members, self.flag = _readonly(ev), _readonly(mem), _readonly(flag)
        self.flag_mask = _readonly(fmask.view(bool))
        self.choice, self.sums = _readonly(choice), _readonly(sums)
        self._key: Optional[np.ndarray] = None

    @property
    def keys(self) -> Tuple[str, ...]:
        """The key names of the hits the combinations were made of."""
        return self.hits.keys

    @property
    def key(self) -> np.ndarray:
        """The joined key name of every row (an object array of str), made on
        first use; rows with the same choice share one str."""
        if self._key is None:
            self._key = _readonly(_hits.joined_keys(self.choice, list(self.keys)))
        return self._key

    @property
    def sqsum(self) -> np.ndarray:
        """(pz*pz + px*px) + py*py of each row's kept choice: the quantity the
        choice minimised, and a score for ``disjoint(b, order=b.sqsum)``."""
        s = self.sums
        out: np.ndarray = (s[:, 0] * s[:, 0] + s[:, 1] * s[:, 1]) + s[:, 2] * s[:, 2]
        return out

    def select(self, rows: Any) -> "Best":
        """The rows an int (negative from the end), a slice, a boolean mask of
        length ``len(self)`` or an integer index array selects, in that
        order. The arrays are new and read-only.

        >>> import numpy as np
        >>> h = Hits([0, 3], [1.0, 2.0, 3.0], [0.0] * 3, [0.0] * 3, np.ones((3, 1, 4)),
        ...          np.ones((3, 1), bool), ("p",))
        >>> b = best(h, 2)
        >>> b.select(disjoint(b, seed=1)).members.shape
        (1, 2)
        >>> b.select([2, 0]).members.tolist(), b[-1].members.tolist(), len(b[::2])
        ([[1, 2], [0, 1]], [[1, 2]], 2)
        """
        pos = _row_positions(rows, len(self))
        out = Best.__new__(Best)
        out.hits, out.r = self.hits, self.r
        for name in ("event", "members", "flag", "flag_mask", "choice", "sums"):
            setattr(out, name, _frozen(getattr(self, name)[pos]))
        out._key = None if self._key is None else _frozen(self._key[pos])
        return out

    def __getitem__(self, rows: Any) -> "Best":
        """``self.select(rows)``."""
        return self.select(rows)

    def to_numpy(self) -> np.ndarray:
        """A new structured array of one record per row: ``event`` (int64),
        ``members`` (r int64), ``flag`` (int32), ``flag_mask`` (bool),
        ``choice`` (r int32), ``sums`` (4 float64: pz, px, py, ke) and
        ``sqsum`` (float64, as :attr:`sqsum`).

        >>> import numpy as np
        >>> h = Hits([0, 2], [1.0, 2.0], [0.0, 0.0], [0.0, 0.0], np.ones((2, 1, 4)),
        ...          np.ones((2, 1), bool), ("p",), flag=[4, -1])
        >>> a = np.asarray(best(h, 2))
        >>> a.dtype.names
        ('event', 'members', 'flag', 'flag_mask', 'choice', 'sums', 'sqsum')
        >>> a["members"].tolist(), a["flag"].tolist(), a["sqsum"].tolist()
        ([[0, 1]], [4], [12.0])
        """
        columns = [
            ("event", self.event),
            ("members", self.members),
            ("flag", self.flag),
            ("flag_mask", self.flag_mask),
            ("choice", self.choice),
            ("sums", self.sums),
            ("sqsum", self.sqsum),
        ]
        return _records(columns, len(self))

    def __array__(self, dtype: Any = None, copy: Optional[bool] = None) -> np.ndarray:
        """``self.to_numpy()``, for ``np.asarray``."""
        return _array_copy(self, dtype, copy)

    def __len__(self) -> int:
        return int(self.event.shape[0])

    def to_pandas(self) -> Any:
        """A new pandas DataFrame of one row per row of the table (needs
        pandas: ``pip install "korvane[pandas]"``). Columns: ``event``,
        ``members_0`` … ``members_<r-1>`` (hit indices), ``flag``,
        ``flag_mask``, ``choice_0`` … ``choice_<r-1>`` (key indices),
        ``key`` (the joined key names), ``pz``, ``px``, ``py``, ``ke`` (the
        sums) and ``sqsum``.

        >>> import numpy as np
        >>> h = Hits([0, 2], [1.0, 2.0], [0.0, 0.0], [0.0, 0.0], np.ones((2, 1, 4)),
        ...          np.ones((2, 1), bool), ("p",))
        >>> df = best(h, 2).to_pandas()  # doctest: +SKIP
        >>> df[["event", "members_0", "members_1", "key", "pz", "sqsum"]]  # doctest: +SKIP
           event  members_0  members_1  key   pz  sqsum
        0      0          0          1  p,p  2.0   12.0
        """
        pd = _pd.pandas_module("Best.to_pandas")
        columns: List[Tuple[str, Any]] = [("event", self.event)]
        columns += _pd.split("members", self.members, self.r)
        columns += [("flag", self.flag), ("flag_mask", self.flag_mask)]
        columns += _pd.split("choice", self.choice, self.r)
        columns.append(("key", self.key))
        columns += _pd.sums(self.sums)
        columns.append(("sqsum", self.sqsum))
        return _pd.frame(pd, columns)

    def __repr__(self) -> str:
        return "Best(r=%d, combinations=%d, keys=%r)" % (self.r, len(self), self.keys)


# ---- operations ------------------------------------------------------------


def combinations(
    h: Hits,
    r: int,
    white_list: Optional[Iterable[str]] = None,
    *,
    strict: bool = True,
    threads: Optional[int] = None,
    max_rows: int = DEFAULT_MAX_ROWS,
) -> Combinations:
    """Every r-combination of each event's taking-part hits, with the summed
    results of every choice of one key per member.

    A hit takes part when it has at least one key (with ``white_list``: at
    least one key in it); then all of its keys enter the choices. A
    ``white_list`` name that is not a key raises ValueError naming it, unless
    ``strict=False``.
    Combinations come in lexicographic order of their positions among the
    event's taking-part hits; a combination's rows in choice order, the first
    member's key varying fastest. Choices are key indices, so every choice
    has its row, also where keys holding commas join two choices to the same
    name. Sums start from +0.0 and add the members in
    member order. More than ``max_rows`` key-choice rows raises ValueError,
    more than the machine's memory MemoryError, both with the count, before
    anything is allocated.

    >>> import numpy as np
    >>> h = Hits([0, 3], [1.0, 2.0, 3.0], [0.0] * 3, [0.0] * 3, np.ones((3, 1, 4)),
    ...          np.ones((3, 1), bool), ("p",))
    >>> combinations(h, 2).members.tolist()
    [[0, 1], [0, 2], [1, 2]]
    """
    _need(h, Hits, "h")
    rr = _r(r)
    allowed = _allowed_keys(white_list, h.keys, _strict(strict))
    arrays = _hits.combinations(
        *h._engine_args(), rr, allowed, _threads(threads), _max_rows(max_rows)
    )
    return Combinations(h, rr, arrays)


def min_sqsum(
    c: Combinations,
    white_list: Optional[Iterable[str]] = None,
    *,
    strict: bool = True,
    threads: Optional[int] = None,
    max_rows: int = DEFAULT_MAX_ROWS,
) -> Best:
    """Per combination, the key-choice row of smallest (pz*pz + px*px) + py*py.

    With ``white_list`` only rows whose joined key name is in it compete;
    combinations left with none are dropped. The first smallest row in choice
    order wins. A NaN sum never wins over one that is a number; where every
    competing sum is NaN, the first row wins. A name in ``white_list`` that
    no choice of ``c.r`` of the keys can form raises ValueError naming it,
    unless ``strict=False``. (The dict road,
    ``tessal.as_minsqsum``, keeps a NaN met first; both agree wherever its
    answer is a number.) A combination whose key choices are too many to
    hold their partial sums (more than 2**18 for its first r - 1 members) is
    walked one choice at a time, with the same result.

    >>> import numpy as np
    >>> res = np.zeros((2, 2, 4)); res[:, 0, 0] = 1.0
    >>> h = Hits([0, 2], [1.0, 2.0], [0.0, 0.0], [0.0, 0.0], res, np.ones((2, 2), bool), ("p", "d"))
    >>> min_sqsum(combinations(h, 2), {"p,p", "p,d"}).key.tolist()
    ['p,d']
    """
    _need(c, Combinations, "c")
    tuples = _choice_tuples(white_list, c.keys, c.r, _strict(strict))
    arrays = _hits.min_sqsum(
        c.event,
        c.members,
        c.flag,
        _u8(c.flag_mask),
        c.row_offsets,
        c.choices,
        c.sums,
        len(c.keys),
        tuples,
        _threads(threads),
        _max_rows(max_rows),
    )
    return Best(c.hits, c.r, arrays)


def best(
    h: Hits,
    r: int,
    white_list: Optional[Iterable[str]] = None,
    choice_white_list: Optional[Iterable[str]] = None,
    *,
    strict: bool = True,
    threads: Optional[int] = None,
    max_rows: int = DEFAULT_MAX_ROWS,
) -> Best:
    """``min_sqsum(combinations(h, r, white_list), choice_white_list)`` without
    building the rows it does not keep.

    The result equals the two-step form bit for bit, on any number of
    threads, with the same rule for NaN (see :func:`min_sqsum`): a NaN sum
    never wins over a number. Memory stays bounded whatever the number of
    keys. More than ``max_rows`` kept combinations raises ValueError. A
    ``white_list`` name that is not a key, or a ``choice_white_list`` name
    that no choice of ``r`` keys can form, raises ValueError naming it,
    unless ``strict=False``.

    >>> import numpy as np
    >>> h = Hits([0, 3], [1.0, 2.0, 3.0], [0.0] * 3, [0.0] * 3, np.ones((3, 1, 4)),
    ...          np.ones((3, 1), bool), ("p",))
    >>> best(h, 3).sums.tolist()
    [[3.0, 3.0, 3.0, 3.0]]
    """
    _need(h, Hits, "h")
    rr = _r(r)
    allowed = _allowed_keys(white_list, h.keys, _strict(strict))
    tuples = _choice_tuples(choice_white_list, h.keys, rr, _strict(strict))
    arrays = _hits.best(
        *h._engine_args(), rr, allowed, tuples, _threads(threads), _max_rows(max_rows)
    )
    return Best(h, rr, arrays)


def _seed(seed: Optional[int]) -> int:
    if seed is None:
        return int.from_bytes(os.urandom(8), "little")
    try:
        s = operator.index(seed)
    except TypeError:
        raise TypeError("seed must be an int or None, got %s" % type(seed).__name__) from None
    if not 0 <= s < 2**64:
        raise ValueError("seed must be in [0, 2**64), got %d" % s)
    return s


def disjoint(
    b: Union[Best, Combinations],
    seed: Optional[int] = None,
    *,
    order: Any = None,
    threads: Optional[int] = None,
) -> np.ndarray:
    """A boolean mask over ``b``'s rows: per event, a maximal set of rows no two
    of which share a hit.

    Two hits are the same hit when they have the same hit index (their
    position in the :class:`Hits` arrays); times play no part. The rows of
    each event are visited in a random order and a row is kept when none of
    its hits was taken by a row kept before it. The order of event ``e``
    depends only on ``seed`` and ``e``: the same seed gives the same mask on
    every platform and any number of threads, also after rows of other events
    were dropped. Without a seed, one is drawn from the operating system.
    The rows of one event must stand together, events in increasing order,
    as every result and boolean selection of one keeps them; otherwise
    ValueError names the first row out of order.

    ``order``, one score per row (for example ``b.sqsum``, the |sum p|**2 of
    each kept choice), makes the visit greedy by score: each event's rows are
    visited in ascending score, rows of equal score in the seeded random
    order, and rows whose score is NaN after all others. So the rows of
    smallest |sum p| are kept first, which on simulated breakups keeps more
    true pairs than the random order does.

    >>> import numpy as np
    >>> h = Hits([0, 4], [1.0, 2.0, 3.0, 4.0], [0.0] * 4, [0.0] * 4, np.ones((4, 1, 4)),
    ...          np.ones((4, 1), bool), ("p",))
    >>> b = best(h, 2)
    >>> keep = disjoint(b, seed=7)
    >>> int(keep.sum())
    2
    >>> res = np.zeros((4, 1, 4)); res[:, 0, 0] = [1.0, -1.0, 2.0, -2.0]
    >>> b = best(Hits([0, 4], [1.0, 2.0, 3.0, 4.0], [0.0] * 4, [0.0] * 4, res,
    ...               np.ones((4, 1), bool), ("p",)), 2)
    >>> b.sqsum.tolist()
    [0.0, 9.0, 1.0, 1.0, 9.0, 0.0]
    >>> disjoint(b, seed=7, order=b.sqsum).tolist()
    [True, False, False, False, False, True]
    """
    if not isinstance(b, (Best, Combinations)):
        raise TypeError("b must be a korvane.hits.Best or Combinations, got %s" % type(b).__name__)
    s = _seed(seed)
    scores = None
    if order is not None:
        scores = _float_array(order, "order")
        _check_shape(scores, "order", (len(b),), "(rows,)")
    return _hits.disjoint(b.event, b.members, s, _threads(threads), scores).view(bool)


# ---- dict road conversions -------------------------------------------------


def _number(record: Any, field: str, where: str) -> float:
    try:
        v = record[field]
    except KeyError:
        raise ValueError("%s has no %r" % (where, field)) from None
    if isinstance(v, (str, bytes)) or not isinstance(v, numbers.Real):
        raise TypeError("%s[%r] must be a number, got %s" % (where, field, type(v).__name__))
    return float(v)


def _key_text(key: Any, where: str) -> str:
    if isinstance(key, bytes):
        return key.decode("utf-8")
    if not isinstance(key, str):
        raise TypeError("%s['as_'] has the key %r, not a str" % (where, key))
    return key


def from_events(events: Iterable[Iterable[Record]], keys: Optional[Sequence[str]] = None) -> Hits:
    """Hits from a list of per-event lists of hit dicts, in the record format
    of :mod:`korvane.tessal`: "t", "x", "y", optional "as_" (key -> dict of
    "pz", "px", "py", "ke") and optional "flag".

    ``keys`` fixes the key names and their order; by default they are the
    keys in the order they first appear. A hit key missing from ``keys``
    raises ValueError. Lists (or tuples) of lists of dicts are read in C++
    with the loaders of the dict road, at about the cost of a Python loop
    that reads every field, and the same values convert; of a str and a bytes
    key with the same bytes, the first met stays, as in the dict road.

    >>> h = from_events([[{"t": 1.0, "x": 0.0, "y": 0.0,
    ...                    "as_": {"p": {"pz": 1, "px": 0, "py": 0, "ke": 1}}}], []])
    >>> h.offsets.tolist(), h.keys
    ([0, 1, 1], ('p',))
    """
    if isinstance(events, (str, bytes, dict)) or not isinstance(events, Iterable):
        raise TypeError(
            "events must be a list of per-event lists of hit dicts, got %s" % type(events).__name__
        )
    given = None if keys is None else _keys_tuple(keys)
    # Lists of lists of dicts are read in C++ with the dict road's loaders;
    # anything they do not take is read below, which names the first bad record.
    fast = _hits.from_records(events, given)
    if fast is not None:
        off, t_, x_, y_, res_, mask_, flag_, fmask_, names = fast
        return Hits(
            off,
            t_,
            x_,
            y_,
            res_,
            mask_.view(bool),
            names,
            flag_,
            flag_mask=None if fmask_ is None else fmask_.view(bool),
        )
    evs = [
        list(ev)
        if isinstance(ev, Iterable) and not isinstance(ev, (str, bytes, dict))
        else _bad_event(i, ev)
        for i, ev in enumerate(events)
    ]
    if given is None:
        order: Dict[str, int] = {}
        for e, ev in enumerate(evs):
            for j, hit in enumerate(ev):
                as_ = hit.get("as_") if isinstance(hit, dict) else None
                if isinstance(as_, dict):
                    for k in as_:
                        order.setdefault(_key_text(k, "events[%d][%d]" % (e, j)), len(order))
        keys_ = tuple(order)
    else:
        keys_ = given
    index = {k: i for i, k in enumerate(keys_)}
    nkeys = len(keys_)
    offsets = [0]
    t: List[float] = []
    x: List[float] = []
    y: List[float] = []
    results: List[List[float]] = []
    mask: List[List[bool]] = []
    flag: List[int] = []
    has_flag: List[bool] = []
    for e, ev in enumerate(evs):
        for j, hit in enumerate(ev):
            where = "events[%d][%d]" % (e, j)
            if not isinstance(hit, dict):
                raise TypeError("%s must be a hit dict, got %s" % (where, type(hit).__name__))
            t.append(_number(hit, "t", where))
            x.append(_number(hit, "x", where))
            y.append(_number(hit, "y", where))
            row = [0.0] * (4 * nkeys)
            present = [False] * nkeys
            if "as_" in hit:
                as_ = hit["as_"]
                if not isinstance(as_, dict):
                    raise TypeError(
                        "%s['as_'] must be a dict, got %s" % (where, type(as_).__name__)
                    )
                for key, value in as_.items():
                    name = _key_text(key, where)
                    k = index.get(name)
                    if k is None:
                        raise ValueError(
                            "%s['as_'] has the key %r, which keys does not list" % (where, name)
                        )
                    if not isinstance(value, dict):
                        raise TypeError(
                            "%s['as_'][%r] must be a dict, got %s"
                            % (where, name, type(value).__name__)
                        )
                    inner = "%s['as_'][%r]" % (where, name)
                    values = [_number(value, c, inner) for c in _COMPONENTS]
                    if not present[k]:  # of a str and a bytes key alike, the first stays
                        row[4 * k : 4 * k + 4] = values
                        present[k] = True
            results.append(row)
            mask.append(present)
            if "flag" in hit:
                v = hit["flag"]
                if isinstance(v, bool) or not isinstance(v, numbers.Integral):
                    raise TypeError("%s['flag'] must be an int, got %s" % (where, type(v).__name__))
                v = int(v)
                if not _INT32[0] <= v <= _INT32[1]:
                    raise ValueError("%s['flag'] = %d is out of the int32 range" % (where, v))
                flag.append(v)
                has_flag.append(True)
            else:
                flag.append(0)
                has_flag.append(False)
        offsets.append(len(t))
    nhits = len(t)
    res = np.array(results, dtype=np.float64).reshape(nhits, nkeys, 4)
    msk = np.array(mask, dtype=bool).reshape(nhits, nkeys)
    flags = None
    fmask = None
    if any(has_flag):
        flags = np.array(flag, dtype=np.int32)
        if not all(has_flag):
            fmask = np.array(has_flag, dtype=bool)
    return Hits(
        np.array(offsets, dtype=np.int64),
        np.array(t, dtype=np.float64),
        np.array(x, dtype=np.float64),
        np.array(y, dtype=np.float64),
        res,
        msk,
        keys_,
        flags,
        flag_mask=fmask,
    )


def _bad_event(i: int, ev: Any) -> List[Any]:
    raise TypeError("events[%d] must be a list of hit dicts, got %s" % (i, type(ev).__name__))


def _hit_records(h: Hits) -> List[Record]:
    t, x, y = h.t.tolist(), h.x.tolist(), h.y.tolist()
    res = h.results.tolist()
    mask = h.mask.tolist()
    flag = None if h.flag is None else h.flag.tolist()
    fmask = None if h.flag_mask is None else h.flag_mask.tolist()
    out = []
    for i in range(h.nhits):
        as_ = {}
        for k, key in enumerate(h.keys):
            if mask[i][k]:
                pz, px, py, ke = res[i][k]
                as_[key] = {"pz": pz, "px": px, "py": py, "ke": ke}
        rec: Record = {"t": t[i], "x": x[i], "y": y[i], "as_": as_}
        if flag is not None and (fmask is None or fmask[i]):
            rec["flag"] = flag[i]
        out.append(rec)
    return out


def _copy_hit(rec: Record) -> Record:
    c = dict(rec)
    c["as_"] = {k: dict(v) for k, v in rec["as_"].items()}
    return c


def _sum_dict(s: List[float]) -> Dict[str, float]:
    return {"pz": s[0], "px": s[1], "py": s[2], "ke": s[3]}


def to_events(obj: Union[Hits, Combinations, Best]) -> List[List[Record]]:
    """Per-event lists of dicts in the record format of :mod:`korvane.tessal`.

    Hits give hit dicts; Best and Combinations give combined-hit dicts
    ("comb", "as_" and, where some member has a flag, "flag"). Every event of
    the hits gets a list, also an empty one. For Combinations, rows whose
    joined key names clash keep the first, as the dict road does.

    >>> import numpy as np
    >>> h = Hits([0, 2], [1.0, 2.0], [0.0, 0.0], [0.0, 0.0], np.ones((2, 1, 4)),
    ...          np.ones((2, 1), bool), ("p",), flag=[4, -1])
    >>> to_events(best(h, 2))[0][0]["as_"], to_events(best(h, 2))[0][0]["flag"]
    ({'p,p': {'pz': 2.0, 'px': 2.0, 'py': 2.0, 'ke': 2.0}}, 4)
    """
    if isinstance(obj, Hits):
        recs = _hit_records(obj)
        off = obj.offsets.tolist()
        return [[_copy_hit(recs[i]) for i in range(off[e], off[e + 1])] for e in range(obj.nevents)]
    if not isinstance(obj, (Best, Combinations)):
        raise TypeError(
            "obj must be a korvane.hits.Hits, Combinations or Best, got %s" % type(obj).__name__
        )
    h = obj.hits
    recs = _hit_records(h)
    out: List[List[Record]] = [[] for _ in range(h.nevents)]
    events, members = obj.event.tolist(), obj.members.tolist()
    flag, fmask = obj.flag.tolist(), obj.flag_mask.tolist()
    if isinstance(obj, Best):
        keys, sums = obj.key.tolist(), obj.sums.tolist()
        as_list = [{keys[j]: _sum_dict(sums[j])} for j in range(len(obj))]
    else:
        names = _hits.joined_keys(obj.choices, list(h.keys)).tolist()
        sums = obj.sums.tolist()
        rows = obj.row_offsets.tolist()
        as_list = []
        for j in range(len(obj)):
            as_: Dict[str, Dict[str, float]] = {}
            for i in range(rows[j], rows[j + 1]):
                as_.setdefault(names[i], _sum_dict(sums[i]))
            as_list.append(as_)
    for j, e in enumerate(events):
        rec: Record = {"comb": [_copy_hit(recs[i]) for i in members[j]], "as_": as_list[j]}
        if fmask[j]:
            rec["flag"] = flag[j]
        out[e].append(rec)
    return out


# ---- awkward-array ---------------------------------------------------------


def _awkward() -> Any:
    return importlib.import_module("awkward")


#: The parameter, on the outermost node of the arrays of :func:`to_awkward`,
#: that names what they hold: {"type": "Hits", "keys": [...]} or
#: {"type": "Best" or "Combinations", "r": r, "keys": [...]}.
_AK_PARAMETER = "korvane.hits"


def _ak_column(ak: Any, a: np.ndarray) -> Any:
    return ak.contents.NumpyArray(np.ascontiguousarray(a))


def _ak_regular(ak: Any, a: np.ndarray) -> Any:
    """An (n, r) array as n lists of r."""
    return ak.contents.RegularArray(
        _ak_column(ak, a.reshape(-1)), int(a.shape[1]), zeros_length=int(a.shape[0])
    )


def _ak_option(ak: Any, valid: np.ndarray, content: Any) -> Any:
    # A byte mask keeps the values under it, so they come back bit for bit.
    mask = ak.index.Index8(np.ascontiguousarray(valid, dtype=bool).view(np.int8))
    return ak.contents.ByteMaskedArray(mask, content, valid_when=True)


def _ak_record(
    ak: Any, fields: List[Tuple[str, Any]], n: int, info: Optional[Dict[str, Any]] = None
) -> Any:
    # The records carry the parameter too: selections of rows in awkward
    # keep the parameters of records, not always those of the lists.
    return ak.contents.RecordArray(
        [f for _, f in fields],
        [k for k, _ in fields],
        length=n,
        parameters=None if info is None else {_AK_PARAMETER: info},
    )


def _ak_sums(ak: Any, sums: np.ndarray) -> List[Tuple[str, Any]]:
    return [(c, _ak_column(ak, sums[:, i])) for i, c in enumerate(_COMPONENTS)]


def _ak_joined(ak: Any, choice: np.ndarray, keys: Tuple[str, ...]) -> Any:
    """The joined key name of every choice row, as strings; each distinct
    name is held once."""
    if choice.shape[0]:
        distinct, inverse = np.unique(choice, axis=0, return_inverse=True)
        names = _hits.joined_keys(np.ascontiguousarray(distinct, np.int32), list(keys)).tolist()
    else:
        names, inverse = [], np.zeros(0, np.int64)
    data = [name.encode("utf-8") for name in names]
    offsets = np.zeros(len(data) + 1, dtype=np.int64)
    np.cumsum(np.array([len(d) for d in data], dtype=np.int64), out=offsets[1:])
    chars = ak.contents.NumpyArray(
        np.frombuffer(b"".join(data), dtype=np.uint8), parameters={"__array__": "char"}
    )
    strings = ak.contents.ListOffsetArray(
        ak.index.Index64(offsets), chars, parameters={"__array__": "string"}
    )
    return ak.contents.IndexedArray(ak.index.Index64(inverse.reshape(-1).astype(np.int64)), strings)


def _ak_hits(ak: Any, h: Hits) -> Any:
    n = h.nhits
    as_ = [
        (key, _ak_option(ak, h.mask[:, k], _ak_record(ak, _ak_sums(ak, h.results[:, k]), n)))
        for k, key in enumerate(h.keys)
    ]
    fields = [(name, _ak_column(ak, getattr(h, name))) for name in ("t", "x", "y")]
    fields.append(("as_", _ak_record(ak, as_, n)))
    if h.flag is not None:
        flag = _ak_column(ak, h.flag)
        fields.append(("flag", flag if h.flag_mask is None else _ak_option(ak, h.flag_mask, flag)))
    info = {"type": "Hits", "keys": list(h.keys)}
    return ak.contents.ListOffsetArray(
        ak.index.Index64(h.offsets),
        _ak_record(ak, fields, n, info),
        parameters={_AK_PARAMETER: info},
    )


def _ak_event_offsets(obj: Union[Best, Combinations]) -> np.ndarray:
    """Where each event's rows start and end; the rows of one event must
    stand together, events in increasing order."""
    ev = np.asarray(obj.event, dtype=np.int64)
    nevents = obj.hits.nevents
    bad = np.flatnonzero((ev < 0) | (ev >= nevents))
    if bad.size:
        i = int(bad[0])
        raise ValueError(
            "obj.event[%d] = %d is not an event of its hits (%d events)" % (i, ev[i], nevents)
        )
    down = np.flatnonzero(ev[1:] < ev[:-1])
    if down.size:
        i = int(down[0]) + 1
        raise ValueError(
            "obj.event must not decrease: event[%d] = %d after %d; the per-event lists "
            "need the rows of one event together, events in increasing order"
            % (i, ev[i], ev[i - 1])
        )
    return np.searchsorted(ev, np.arange(nevents + 1)).astype(np.int64)


def to_awkward(obj: Union[Hits, Combinations, Best]) -> Any:
    """``obj`` as an awkward array of one list per event of the hits (needs
    awkward-array); :func:`from_awkward` makes ``obj`` of it again, every
    array bit for bit.

    Hits give lists of hit records in the record format of
    :func:`from_events`: "t", "x", "y", "as_" (a record with one field per
    key, None where the hit lacks the key) and "flag" (absent when no hit has
    a flag; None where a hit has none when only some have).

    Best gives lists of rows with the fields "members" (global hit indices),
    "choice", "key", "pz", "px", "py", "ke", "flag" (None where no member has
    a flag) and "hits". Combinations give lists of combinations with the
    fields "members", "flag", "rows" (the key-choice rows, each with
    "choice", "key", "pz", "px", "py", "ke") and "hits". A row's "hits" are
    the hits of its event, in the form of Hits above, held once per event
    for all rows (an IndexedArray over the hits of every event, also of
    events without rows): so the hits travel with the rows and
    ``from_awkward`` rebuilds them. The rows of one event must stand
    together, events in increasing order, as in every result and boolean
    selection of one; otherwise ValueError names the first row out of order.

    The outermost node carries the parameter ``"korvane.hits"``, naming the
    type, the keys and, but for Hits, r: ``ak.parameters(a)["korvane.hits"]``.

    >>> import numpy as np
    >>> h = Hits([0, 2, 2], [1.0, 2.0], [0.0] * 2, [0.0] * 2, np.ones((2, 1, 4)),
    ...          np.ones((2, 1), bool), ("p",))
    >>> a = to_awkward(best(h, 2))  # doctest: +SKIP
    >>> a.key.tolist(), a.hits.t.tolist()  # doctest: +SKIP
    ([['p,p'], []], [[[1.0, 2.0]], []])
    >>> import awkward as ak  # doctest: +SKIP
    >>> ak.parameters(a)["korvane.hits"]  # doctest: +SKIP
    {'type': 'Best', 'r': 2, 'keys': ['p']}
    >>> from_awkward(a).members.tolist()  # doctest: +SKIP
    [[0, 1]]
    """
    ak = _awkward()

    if isinstance(obj, Hits):
        return ak.Array(_ak_hits(ak, obj))
    if not isinstance(obj, (Best, Combinations)):
        raise TypeError(
            "obj must be a korvane.hits.Hits, Combinations or Best, got %s" % type(obj).__name__
        )
    h = obj.hits
    offsets = _ak_event_offsets(obj)
    members = _ak_regular(ak, obj.members)
    flag = _ak_option(ak, obj.flag_mask, _ak_column(ak, obj.flag))
    hits_ = ak.contents.IndexedArray(
        ak.index.Index64(np.asarray(obj.event, dtype=np.int64)), _ak_hits(ak, h)
    )
    if isinstance(obj, Best):
        fields = [
            ("members", members),
            ("choice", _ak_regular(ak, obj.choice)),
            ("key", _ak_joined(ak, obj.choice, h.keys)),
            *_ak_sums(ak, obj.sums),
            ("flag", flag),
            ("hits", hits_),
        ]
    else:
        choices = [
            ("choice", _ak_regular(ak, obj.choices)),
            ("key", _ak_joined(ak, obj.choices, h.keys)),
            *_ak_sums(ak, obj.sums),
        ]
        rows = ak.contents.ListOffsetArray(
            ak.index.Index64(np.asarray(obj.row_offsets, dtype=np.int64)),
            _ak_record(ak, choices, int(obj.sums.shape[0])),
        )
        fields = [("members", members), ("flag", flag), ("rows", rows), ("hits", hits_)]
    info = {"type": type(obj).__name__, "r": obj.r, "keys": list(h.keys)}
    return ak.Array(
        ak.contents.ListOffsetArray(
            ak.index.Index64(offsets),
            _ak_record(ak, fields, len(obj), info),
            parameters={_AK_PARAMETER: info},
        )
    )


def _ak_info(ak: Any, array: Any) -> Optional[Dict[str, Any]]:
    layout = ak.to_layout(array)
    info = layout.parameter(_AK_PARAMETER)
    if info is None and layout.is_list:
        records = layout.content
        while isinstance(records, ak.contents.IndexedArray):
            records = records.content
        info = records.parameter(_AK_PARAMETER)
    if info is None:
        return None
    if not isinstance(info, dict) or info.get("type") not in ("Hits", "Combinations", "Best"):
        raise ValueError(
            "events: the parameter %r must name the type Hits, Combinations or Best, got %r"
            % (_AK_PARAMETER, info)
        )
    return info


def _ak_field(ak: Any, array: Any, name: str, where: str) -> Any:
    if name not in ak.fields(array):
        raise ValueError("events: %s has no field %r" % (where, name))
    return array[name]


def _ak_numpy(ak: Any, array: Any, where: str) -> np.ndarray:
    try:
        return np.asarray(ak.to_numpy(array, allow_missing=False))
    except (TypeError, ValueError) as e:
        raise ValueError("events: %s: %s" % (where, e)) from None


def _ak_unmask(ak: Any, array: Any, where: str) -> Tuple[np.ndarray, Optional[np.ndarray]]:
    """The values of a field and, for an option type, which are there; the
    values under a byte mask are kept as they are."""
    layout = ak.to_layout(array)
    if not layout.is_option:
        return _ak_numpy(ak, array, where), None
    masked = layout.to_ByteMaskedArray(True)
    valid = np.asarray(masked.mask.data).astype(bool)
    values = _ak_numpy(ak, ak.Array(masked.content[: len(valid)]), where)
    kept = (ak.contents.ByteMaskedArray, ak.contents.BitMaskedArray, ak.contents.UnmaskedArray)
    if not isinstance(layout, kept):
        # An index holds no values for the missing entries: they read 0.
        values = np.where(valid, values, 0)
    return values, valid


def _ak_ints(a: np.ndarray, dtype: Any, shape: Tuple[int, ...], where: str) -> np.ndarray:
    if a.dtype.kind not in "iu":
        raise TypeError("events: %s must hold integers, got dtype %s" % (where, a.dtype))
    _check_shape(a, "events: " + where, shape, "(rows, r)")
    return _frozen(np.array(a, dtype=dtype))


def _ak_read_hits(ak: Any, events: Any, info: Dict[str, Any]) -> Hits:
    keys = _keys_tuple(info.get("keys"), "the keys of %r" % _AK_PARAMETER)
    counts = _ak_numpy(ak, ak.num(events, axis=1), "the hit counts")
    offsets = np.zeros(len(counts) + 1, dtype=np.int64)
    np.cumsum(counts, out=offsets[1:])
    flat = ak.flatten(events, axis=1)
    n = len(flat)
    t, x, y = (_ak_numpy(ak, _ak_field(ak, flat, c, "a hit"), "the hits' " + c) for c in "txy")
    as_ = _ak_field(ak, flat, "as_", "a hit")
    results = np.zeros((n, len(keys), 4))
    mask = np.ones((n, len(keys)), dtype=bool)
    for k, key in enumerate(keys):
        where = "as_[%r]" % key
        record = _ak_field(ak, as_, key, "a hit's as_")
        for c, comp in enumerate(_COMPONENTS):
            values, valid = _ak_unmask(ak, _ak_field(ak, record, comp, where), where)
            results[:, k, c] = values
            if valid is not None:
                mask[:, k] &= valid
    flag = fmask = None
    if "flag" in ak.fields(flat):
        flag, fmask = _ak_unmask(ak, flat["flag"], "the hits' flag")
    return Hits(offsets, t, x, y, results, mask, keys, flag, flag_mask=fmask)


def _ak_read_rows(ak: Any, events: Any, info: Dict[str, Any]) -> Union[Best, Combinations]:
    given_r: Any = info.get("r")
    r = _r(given_r)
    flat = ak.flatten(events, axis=1)
    n = len(flat)
    layout = ak.to_layout(_ak_field(ak, flat, "hits", "a row"))
    hits_info = None
    if isinstance(layout, ak.contents.IndexedArray):
        hits_info = _ak_info(ak, ak.Array(layout.content))
    if hits_info is None or hits_info["type"] != "Hits":
        raise ValueError(
            "events: the rows' 'hits' must index the hits of every event, as to_awkward "
            "makes them (an IndexedArray over hits of to_awkward); here they are %s"
            % type(layout).__name__
        )
    h = _ak_read_hits(ak, ak.Array(layout.content), hits_info)
    keys = _keys_tuple(info.get("keys"), "the keys of %r" % _AK_PARAMETER)
    if keys != h.keys:
        raise ValueError("events: the rows name the keys %r, their hits %r" % (keys, h.keys))
    event = _frozen(np.array(layout.index.data, dtype=np.int64))
    members = _ak_ints(_ak_numpy(ak, flat["members"], "members"), np.int64, (n, r), "members")
    flag, valid = _ak_unmask(ak, _ak_field(ak, flat, "flag", "a row"), "flag")
    fmask = np.ones(n, dtype=bool) if valid is None else valid
    rows = flat
    row_offsets = None
    if info["type"] == "Combinations":
        rows = _ak_field(ak, flat, "rows", "a combination")
        counts = _ak_numpy(ak, ak.num(rows, axis=1), "the row counts")
        row_offsets = np.zeros(n + 1, dtype=np.int64)
        np.cumsum(counts, out=row_offsets[1:])
        rows = ak.flatten(rows, axis=1)
    m = len(rows)
    choice = _ak_numpy(ak, _ak_field(ak, rows, "choice", "a row"), "choice")
    choice = _ak_ints(choice, np.int32, (m, r), "choice")
    sums = np.stack(
        [_ak_numpy(ak, _ak_field(ak, rows, c, "a row"), c) for c in _COMPONENTS], axis=1
    ).astype(np.float64, copy=False)
    _ak_check_rows(h, event, members, choice)
    arrays = (event, members, _flag_array(flag, "flag"), _frozen(fmask), choice, _frozen(sums))
    if row_offsets is None:
        return Best(h, r, arrays)
    return Combinations(h, r, arrays[:4] + (_frozen(row_offsets),) + arrays[4:])


def _ak_check_rows(h: Hits, event: np.ndarray, members: np.ndarray, choice: np.ndarray) -> None:
    bad = np.flatnonzero((event < 0) | (event >= h.nevents))
    if bad.size:
        i = int(bad[0])
        raise ValueError(
            "events: row %d is of event %d; the hits have %d events" % (i, event[i], h.nevents)
        )
    start = h.offsets[event][:, None]
    stop = h.offsets[event + 1][:, None]
    at = np.argwhere((members < start) | (members >= stop))
    if len(at):
        j, s = (int(v) for v in at[0])
        raise ValueError(
            "events: members[%d, %d] = %d is not a hit of event %d"
            % (j, s, members[j, s], event[j])
        )
    at = np.argwhere((choice < 0) | (choice >= len(h.keys)))
    if len(at):
        j, s = (int(v) for v in at[0])
        raise ValueError(
            "events: choice[%d, %d] = %d is not a key index (%d keys)"
            % (j, s, choice[j, s], len(h.keys))
        )


def from_awkward(
    events: Any, keys: Optional[Sequence[str]] = None
) -> Union[Hits, Combinations, Best]:
    """What :func:`to_awkward` made ``events`` of (needs awkward-array): the
    Hits, Combinations or Best its parameter ``"korvane.hits"`` names, every
    array bit for bit. Arrays without it are per-event lists of hit records
    with the fields of :func:`from_events`, which gives their Hits.

    Rows may be dropped in awkward first (``a[a.pz > 0]``, ``a[1:]``): the
    rows' "hits" keep every event, so the result is the rows left over the
    whole run. ``keys``, when given, must be the keys the array holds, or,
    for plain hit records, fixes them as in :func:`from_events`.

    >>> import awkward as ak  # doctest: +SKIP
    >>> from_awkward(ak.Array([[{"t": 1.0, "x": 0.0, "y": 0.0,
    ...     "as_": {"p": {"pz": 1.0, "px": 0.0, "py": 0.0, "ke": 1.0}}}]])).nhits  # doctest: +SKIP
    1
    >>> import numpy as np
    >>> h = Hits([0, 2], [1.0, 2.0], [0.0] * 2, [0.0] * 2, np.ones((2, 1, 4)),
    ...          np.ones((2, 1), bool), ("p",))
    >>> from_awkward(to_awkward(combinations(h, 2)))  # doctest: +SKIP
    Combinations(r=2, combinations=1, rows=1, keys=('p',))
    """
    ak = _awkward()

    if not isinstance(events, ak.Array):
        raise TypeError("events must be an awkward Array, got %s" % type(events).__name__)
    info = _ak_info(ak, events)
    if info is None:
        return from_events(_drop_none(ak.to_list(events)), keys)
    result: Union[Hits, Combinations, Best]
    if info["type"] == "Hits":
        result = _ak_read_hits(ak, events, info)
    else:
        result = _ak_read_rows(ak, events, info)
    if keys is not None and _keys_tuple(keys) != result.keys:
        raise ValueError("keys %r are not the keys %r the array holds" % (tuple(keys), result.keys))
    return result


def _drop_none(obj: Any) -> Any:
    # Records of a union of fields come back with None for absent fields.
    if isinstance(obj, dict):
        return {k: _drop_none(v) for k, v in obj.items() if v is not None}
    if isinstance(obj, list):
        return [_drop_none(v) for v in obj]
    return obj
