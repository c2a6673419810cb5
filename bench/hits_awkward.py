"""The fused selection in awkward-array, as a baseline: ak.combinations of
each event's hits, the cartesian product of the members' key results, the
summed components per key choice and argmin of the squared sum. Imported
only when awkward-array is installed."""

import awkward as ak
import numpy as np


def events_array(h):
    """Per event a list of hits, per hit a list of its results (pz, px, py, ke)
    under its present keys; hits without keys are left out."""
    mask = np.asarray(h.mask)
    res = np.asarray(h.results)
    flat = ak.zip({c: res[..., i][mask] for i, c in enumerate(("pz", "px", "py", "ke"))})
    per_hit = ak.unflatten(flat, mask.sum(axis=1))
    per_event = ak.unflatten(per_hit, np.diff(h.offsets))
    return per_event[ak.num(per_event, axis=2) > 0]


def best(events, r):
    """Per event and combination, the summed results of the key choice of
    smallest squared momentum."""
    combos = ak.combinations(events, r, axis=1)
    members = [combos[str(s)] for s in range(r)]
    choices = ak.cartesian(members, axis=2)
    parts = [choices[str(s)] for s in range(r)]
    total = {}
    for c in ("pz", "px", "py", "ke"):
        acc = parts[0][c]
        for p in parts[1:]:
            acc = acc + p[c]
        total[c] = acc
    sq = (total["pz"] * total["pz"] + total["px"] * total["px"]) + total["py"] * total["py"]
    pick = ak.argmin(sq, axis=2, keepdims=True)
    return {c: ak.flatten(total[c][pick], axis=2) for c in total}, ak.flatten(sq[pick], axis=2)
