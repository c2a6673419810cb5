"""The hit calls with Python's cyclic garbage collector on against off.

The script holds a large live object graph meanwhile (an earlier combine
result, kept for the whole measurement), as an analysis script does: with the
collector on, each collection of the oldest generation walks all of it.
"""

import hit_cases
import timing
from korvane import tessal


def label(n, r, nkeys):
    return "n = %d, r = %d, %d key%s" % (n, r, nkeys, "" if nkeys == 1 else "s")


def collector_rows(repeats, target, large=(60, 3, 2)):
    """(case, seconds with the collector on, seconds with it off) of combine
    and as_minsqsum on the standard cases and on `large`."""
    n, r, nkeys = large
    held = tessal.combine(hit_cases.event_hits(n, nkeys), r)
    rows = []
    for n, r, nkeys in tuple(hit_cases.COMBINE_CASES) + (large,):
        hits = hit_cases.event_hits(n, nkeys)
        combined = tessal.combine(hits, r)
        for name, fn in (("combine", lambda: tessal.combine(hits, r)),
                         ("as_minsqsum", lambda: tessal.as_minsqsum(combined))):
            # The on/off ratio of one call is what matters here: more repeats
            # than elsewhere keep a busy machine's noise out of it.
            t = timing.compare_collector(fn, max(repeats, 9), target)
            rows.append(("%s, %s" % (name, label(n, r, nkeys)), t["on"], t["off"]))
    del held
    return rows
