"""The hit operations in plain Python (itertools, dicts and lists).

The same rules as ``korvane.tessal``, written out: what a careful user would
write without the extension module, the baseline of the benchmarks and the
statement of the rules the tests compare against. Results are of equal value,
as new dicts and lists (the caller's objects are not shared with the result,
except for the immutable floats, ints and strings). Where the extension's
results depend on the iteration order of its hash maps, these functions follow
the order of the Python dicts instead.

Example::

    from korvane import _reference

    pairs = _reference.combine(hits, 2)
    best = _reference.as_minsqsum(pairs)
"""

import itertools
import random

_RESULT_KEYS = ("pz", "px", "py", "ke")


def _copy_analysis(as_):
    return {
        key: {"pz": a["pz"], "px": a["px"], "py": a["py"], "ke": a["ke"]} for key, a in as_.items()
    }


def _copy_hit(h):
    d = {"t": h["t"], "x": h["x"], "y": h["y"], "as_": _copy_analysis(h.get("as_", {}))}
    if "flag" in h:
        d["flag"] = h["flag"]
    return d


def _copy_combined(c, as_):
    d = {"comb": [_copy_hit(h) for h in c["comb"]], "as_": as_}
    if "flag" in c:
        d["flag"] = c["flag"]
    return d


def zip_to_hits(t, x, y, flag=None):
    if flag is None:
        return [{"t": a, "x": b, "y": c, "as_": {}} for a, b, c in zip(t, x, y)]
    return [{"t": a, "x": b, "y": c, "as_": {}, "flag": f} for a, b, c, f in zip(t, x, y, flag)]


def combine(hits, r, white_list=None, clashes=None):
    """Every r-combination of the usable hits with the summed result of every
    key choice. clashes: if a list, it receives (combination index, key,
    result) for each result formed under a key already taken; the entry
    formed first keeps the key."""
    if white_list is None:
        kept = [h for h in hits if h.get("as_")]
    else:
        kept = [h for h in hits if any(k in white_list for k in h.get("as_", {}))]
    if r < 0 or r > len(kept):
        return []
    if r == 0:
        raise IndexError("basic_string::erase")
    # Each kept hit's entries, listed once; product varies the last member
    # fastest, so the members are taken in reverse to vary the first fastest.
    entries = [list(h["as_"].items()) for h in kept]
    out = []
    for members in itertools.combinations(range(len(kept)), r):
        as_ = {}
        for choice in itertools.product(*[entries[j] for j in reversed(members)]):
            choice = choice[::-1]
            key = ",".join([k for k, _ in choice])
            pz = px = py = ke = 0.0
            for _, a in choice:
                pz += a["pz"]
                px += a["px"]
                py += a["py"]
                ke += a["ke"]
            result = {"pz": pz, "px": px, "py": py, "ke": ke}
            if key not in as_:
                as_[key] = result
            elif clashes is not None:
                clashes.append((len(out), key, result))
        d = {"comb": [_copy_hit(kept[j]) for j in members], "as_": as_}
        flags = [kept[j]["flag"] for j in members if "flag" in kept[j]]
        if flags:
            d["flag"] = max(flags)
        out.append(d)
    return out


def _minsqsum_key(as_, white_list):
    found = None
    smallest = 0.0
    for key, a in as_.items():
        if white_list is not None and key not in white_list:
            continue
        s = (a["pz"] * a["pz"] + a["px"] * a["px"]) + a["py"] * a["py"]
        if found is None or s < smallest:
            found, smallest = key, s
    return found


def as_minsqsum(hits, white_list=None):
    out = []
    for c in hits:
        key = _minsqsum_key(c["as_"], white_list)
        if key is not None:
            out.append(_copy_combined(c, _copy_analysis({key: c["as_"][key]})))
    return out


def filter_duphits(hits, rng=random):
    index = list(range(len(hits)))
    rng.shuffle(index)
    pool = set()
    where = [False] * len(hits)
    for i in index:
        times = [h["t"] for h in hits[i]["comb"]]
        # A NaN time matches nothing, not even itself.
        if any(t in pool for t in times if t == t):
            continue
        where[i] = True
        pool.update(t for t in times if t == t)
    return [_copy_combined(c, _copy_analysis(c["as_"])) for c, keep in zip(hits, where) if keep]
