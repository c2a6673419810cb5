"""Hits: the hits of a run of events as flat arrays."""

from typing import Any, List, Optional, Sequence, Tuple

import numpy as np

from korvane import _pandas as _pd
from korvane.hits._convert import (
    _bool_array,
    _check_shape,
    _flag_array,
    _float_array,
    _index_array,
    _keys_tuple,
    _shape_text,
    _u8,
)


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
