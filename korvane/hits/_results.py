"""Combinations and Best, the result tables, with the selection of their
rows and their record arrays."""

import numbers
import operator
from typing import Any, List, Optional, Sequence, Tuple

import numpy as np

from korvane import _hits
from korvane import _pandas as _pd
from korvane._checks import check_positions
from korvane.hits._convert import _readonly, _shape_text
from korvane.hits._run import Hits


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
    return check_positions(sel, n, "rows", "%d rows" % n)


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

    @classmethod
    def _of(cls, hits: Hits, r: int, a: Any) -> "Combinations":
        """The table of the engine's columns ``a`` (``_hits.ComboArrays``)."""
        columns = (a.event, a.members, a.flag, a.flag_mask, a.row_offsets, a.choices, a.sums)
        return cls(hits, r, columns)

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

    @classmethod
    def _of(cls, hits: Hits, r: int, a: Any) -> "Best":
        """The table of the engine's columns ``a`` (``_hits.BestArrays``)."""
        return cls(hits, r, (a.event, a.members, a.flag, a.flag_mask, a.choice, a.sums))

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
