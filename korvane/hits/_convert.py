"""The arguments of korvane.hits checked and converted: numpy columns of the
right dtype (read-only views, copied only where they must be), key names,
counts and the white lists."""

from __future__ import annotations

import numbers
from typing import Any, Dict, Iterable, List, Optional, Tuple

import numpy as np

from korvane._checks import check_threads, cores

#: The default limit on the rows of one result: key-choice rows for
#: :func:`combinations`, combinations for :func:`best` and :func:`min_sqsum`.
DEFAULT_MAX_ROWS = 100_000_000

_INT32 = (-(2**31), 2**31 - 1)
_COMPONENTS = ("pz", "px", "py", "ke")

Record = Dict[str, Any]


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
