"""The dict road: per-event lists of hit dicts in the record format of
korvane.tessal, to and from the columnar arrays."""

from __future__ import annotations

import numbers
from typing import Any, Dict, Iterable, List, Optional, Sequence, Union

import numpy as np

from korvane import _hits
from korvane.hits._convert import _COMPONENTS, _INT32, Record, _keys_tuple
from korvane.hits._results import Best, Combinations
from korvane.hits._run import Hits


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
        return Hits(
            fast.offsets,
            fast.t,
            fast.x,
            fast.y,
            fast.results,
            fast.mask.view(bool),
            fast.keys,
            fast.flag,
            flag_mask=None if fast.flag_mask is None else fast.flag_mask.view(bool),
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
