"""Numba kernels of the fused selection with the loops written out for each r
(2, 3 and 4): what a user who writes the kernel for the one r of the
analysis would have. Same rules as the generic kernel of hits_numba: the
hits with at least one key, combinations in lexicographic order, key
choices with the first member fastest, sums from +0.0 in member order, the
first smallest (pz*pz + px*px) + py*py kept. Imported only when numba is
installed."""

import numba
import numpy as np

from hits_numba import _eligible, run


@numba.njit(cache=False)
def _keep(j, e, hits, ks, results, event, members, choice, sums):
    pz = 0.0
    px = 0.0
    py = 0.0
    ke = 0.0
    for s in range(len(hits)):
        a = results[hits[s], ks[s]]
        members[j, s] = hits[s]
        choice[j, s] = ks[s]
        pz += a[0]
        px += a[1]
        py += a[2]
        ke += a[3]
    event[j] = e
    sums[j, 0] = pz
    sums[j, 1] = px
    sums[j, 2] = py
    sums[j, 3] = ke


@numba.njit(cache=False)
def _fill2(offsets, results, mask, start, event, members, choice, sums):
    hit = np.empty(mask.shape[0] + 1, np.int64)
    kstart = np.empty(mask.shape[0] + 2, np.int64)
    keys = np.empty(mask.size + 1, np.int64)
    hs = np.empty(2, np.int64)
    ks = np.empty(2, np.int64)
    for e in range(offsets.shape[0] - 1):
        n = _eligible(offsets, mask, e, hit, kstart, keys)
        j = start[e]
        for p0 in range(n):
            for p1 in range(p0 + 1, n):
                h0, h1 = hit[p0], hit[p1]
                best_v = np.inf
                found = False
                for d1 in range(kstart[p1], kstart[p1 + 1]):
                    a1 = results[h1, keys[d1]]
                    for d0 in range(kstart[p0], kstart[p0 + 1]):
                        a0 = results[h0, keys[d0]]
                        pz = (0.0 + a0[0]) + a1[0]
                        px = (0.0 + a0[1]) + a1[1]
                        py = (0.0 + a0[2]) + a1[2]
                        v = (pz * pz + px * px) + py * py
                        if not found or v < best_v:
                            found = True
                            best_v = v
                            ks[0], ks[1] = keys[d0], keys[d1]
                hs[0], hs[1] = h0, h1
                _keep(j, e, hs, ks, results, event, members, choice, sums)
                j += 1


@numba.njit(cache=False)
def _fill3(offsets, results, mask, start, event, members, choice, sums):
    hit = np.empty(mask.shape[0] + 1, np.int64)
    kstart = np.empty(mask.shape[0] + 2, np.int64)
    keys = np.empty(mask.size + 1, np.int64)
    hs = np.empty(3, np.int64)
    ks = np.empty(3, np.int64)
    for e in range(offsets.shape[0] - 1):
        n = _eligible(offsets, mask, e, hit, kstart, keys)
        j = start[e]
        for p0 in range(n):
            for p1 in range(p0 + 1, n):
                for p2 in range(p1 + 1, n):
                    h0, h1, h2 = hit[p0], hit[p1], hit[p2]
                    best_v = np.inf
                    found = False
                    for d2 in range(kstart[p2], kstart[p2 + 1]):
                        a2 = results[h2, keys[d2]]
                        for d1 in range(kstart[p1], kstart[p1 + 1]):
                            a1 = results[h1, keys[d1]]
                            for d0 in range(kstart[p0], kstart[p0 + 1]):
                                a0 = results[h0, keys[d0]]
                                pz = ((0.0 + a0[0]) + a1[0]) + a2[0]
                                px = ((0.0 + a0[1]) + a1[1]) + a2[1]
                                py = ((0.0 + a0[2]) + a1[2]) + a2[2]
                                v = (pz * pz + px * px) + py * py
                                if not found or v < best_v:
                                    found = True
                                    best_v = v
                                    ks[0], ks[1], ks[2] = keys[d0], keys[d1], keys[d2]
                    hs[0], hs[1], hs[2] = h0, h1, h2
                    _keep(j, e, hs, ks, results, event, members, choice, sums)
                    j += 1


@numba.njit(cache=False)
def _fill4(offsets, results, mask, start, event, members, choice, sums):
    hit = np.empty(mask.shape[0] + 1, np.int64)
    kstart = np.empty(mask.shape[0] + 2, np.int64)
    keys = np.empty(mask.size + 1, np.int64)
    hs = np.empty(4, np.int64)
    ks = np.empty(4, np.int64)
    for e in range(offsets.shape[0] - 1):
        n = _eligible(offsets, mask, e, hit, kstart, keys)
        j = start[e]
        for p0 in range(n):
            for p1 in range(p0 + 1, n):
                for p2 in range(p1 + 1, n):
                    for p3 in range(p2 + 1, n):
                        h0, h1, h2, h3 = hit[p0], hit[p1], hit[p2], hit[p3]
                        best_v = np.inf
                        found = False
                        for d3 in range(kstart[p3], kstart[p3 + 1]):
                            a3 = results[h3, keys[d3]]
                            for d2 in range(kstart[p2], kstart[p2 + 1]):
                                a2 = results[h2, keys[d2]]
                                for d1 in range(kstart[p1], kstart[p1 + 1]):
                                    a1 = results[h1, keys[d1]]
                                    for d0 in range(kstart[p0], kstart[p0 + 1]):
                                        a0 = results[h0, keys[d0]]
                                        pz = (((0.0 + a0[0]) + a1[0]) + a2[0]) + a3[0]
                                        px = (((0.0 + a0[1]) + a1[1]) + a2[1]) + a3[1]
                                        py = (((0.0 + a0[2]) + a1[2]) + a2[2]) + a3[2]
                                        v = (pz * pz + px * px) + py * py
                                        if not found or v < best_v:
                                            found = True
                                            best_v = v
                                            ks[0], ks[1] = keys[d0], keys[d1]
                                            ks[2], ks[3] = keys[d2], keys[d3]
                        hs[0], hs[1], hs[2], hs[3] = h0, h1, h2, h3
                        _keep(j, e, hs, ks, results, event, members, choice, sums)
                        j += 1


_FILL = {2: _fill2, 3: _fill3, 4: _fill4}


def best(h, r):
    """(event, members, choice, sums) of the fused selection over korvane Hits, r in 2 … 4."""
    return run(h, r, _FILL[r])
