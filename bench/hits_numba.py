"""A straightforward numba kernel of the fused selection, as a baseline:
per event the hits with at least one key, every r-combination in
lexicographic order, every key choice (the first member fastest) summed from
+0.0 in member order, the first smallest (pz*pz + px*px) + py*py kept.
Imported only when numba is installed."""

import numba
import numpy as np


@numba.njit(cache=False)
def _eligible(offsets, mask, e, hit, kstart, keys):
    n = 0
    nk = mask.shape[1]
    kstart[0] = 0
    for i in range(offsets[e], offsets[e + 1]):
        c = 0
        for k in range(nk):
            if mask[i, k]:
                keys[kstart[n] + c] = k
                c += 1
        if c > 0:
            hit[n] = i
            kstart[n + 1] = kstart[n] + c
            n += 1
    return n


@numba.njit(cache=False)
def _binom(n, r):
    if r > n:
        return 0
    c = 1
    for i in range(1, r + 1):
        c = c * (n - r + i) // i
    return c


@numba.njit(cache=False)
def _count(offsets, mask, r):
    ne = offsets.shape[0] - 1
    start = np.zeros(ne + 1, np.int64)
    hit = np.empty(mask.shape[0] + 1, np.int64)
    kstart = np.empty(mask.shape[0] + 2, np.int64)
    keys = np.empty(mask.size + 1, np.int64)
    for e in range(ne):
        n = _eligible(offsets, mask, e, hit, kstart, keys)
        start[e + 1] = start[e] + _binom(n, r)
    return start


@numba.njit(cache=False)
def _fill(offsets, results, mask, r, start, event, members, choice, sums):
    ne = offsets.shape[0] - 1
    hit = np.empty(mask.shape[0] + 1, np.int64)
    kstart = np.empty(mask.shape[0] + 2, np.int64)
    keys = np.empty(mask.size + 1, np.int64)
    pos = np.empty(r, np.int64)
    for e in range(ne):
        n = _eligible(offsets, mask, e, hit, kstart, keys)
        if n < r:
            continue
        for s in range(r):
            pos[s] = s
        j = start[e]
        while True:
            m = 1
            for s in range(r):
                m *= kstart[pos[s] + 1] - kstart[pos[s]]
            best_c = 0
            best_v = 0.0
            for c in range(m):
                rest = c
                pz = 0.0
                px = 0.0
                py = 0.0
                for s in range(r):
                    cnt = kstart[pos[s] + 1] - kstart[pos[s]]
                    k = keys[kstart[pos[s]] + rest % cnt]
                    rest //= cnt
                    pz += results[hit[pos[s]], k, 0]
                    px += results[hit[pos[s]], k, 1]
                    py += results[hit[pos[s]], k, 2]
                v = (pz * pz + px * px) + py * py
                if c == 0 or v < best_v:
                    best_c = c
                    best_v = v
            rest = best_c
            ke = 0.0
            pz = 0.0
            px = 0.0
            py = 0.0
            for s in range(r):
                cnt = kstart[pos[s] + 1] - kstart[pos[s]]
                k = keys[kstart[pos[s]] + rest % cnt]
                rest //= cnt
                members[j, s] = hit[pos[s]]
                choice[j, s] = k
                pz += results[hit[pos[s]], k, 0]
                px += results[hit[pos[s]], k, 1]
                py += results[hit[pos[s]], k, 2]
                ke += results[hit[pos[s]], k, 3]
            event[j] = e
            sums[j, 0] = pz
            sums[j, 1] = px
            sums[j, 2] = py
            sums[j, 3] = ke
            j += 1
            # Next combination in lexicographic order.
            s = r - 1
            while s >= 0 and pos[s] == n - r + s:
                s -= 1
            if s < 0:
                break
            pos[s] += 1
            for u in range(s + 1, r):
                pos[u] = pos[u - 1] + 1


def run(h, r, fill, *extra):
    """Counts the combinations of korvane Hits, makes the output columns and
    calls fill(offsets, results, mask, *extra, start, event, members, choice,
    sums); returns (event, members, choice, sums)."""
    mask = np.asarray(h.mask)
    start = _count(h.offsets, mask, r)
    m = int(start[-1])
    event = np.empty(m, np.int64)
    members = np.empty((m, r), np.int64)
    choice = np.empty((m, r), np.int32)
    sums = np.empty((m, 4))
    fill(h.offsets, h.results, mask, *extra, start, event, members, choice, sums)
    return event, members, choice, sums


def best(h, r):
    """(event, members, choice, sums) of the fused selection over korvane Hits."""
    return run(h, r, _fill, r)
