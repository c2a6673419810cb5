"""Awkward arrays of the hits and the result tables, and back (needs
awkward-array)."""

from __future__ import annotations

import importlib
from typing import Any, Dict, List, Optional, Sequence, Tuple, Union

import numpy as np

from korvane import _hits
from korvane.hits._convert import _COMPONENTS, _check_shape, _flag_array, _keys_tuple, _r
from korvane.hits._dict_road import from_events
from korvane.hits._results import Best, Combinations, _frozen
from korvane.hits._run import Hits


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
