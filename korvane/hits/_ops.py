"""The operations over whole runs: combinations, min_sqsum, best, disjoint."""

from __future__ import annotations

import operator
import os
from typing import Any, Iterable, Optional, Union

import numpy as np

from korvane import _hits
from korvane.hits._convert import (
    DEFAULT_MAX_ROWS,
    _allowed_keys,
    _check_shape,
    _choice_tuples,
    _float_array,
    _max_rows,
    _need,
    _r,
    _strict,
    _threads,
    _u8,
)
from korvane.hits._results import Best, Combinations
from korvane.hits._run import Hits


def combinations(
    h: Hits,
    r: int,
    white_list: Optional[Iterable[str]] = None,
    *,
    strict: bool = True,
    threads: Optional[int] = None,
    max_rows: int = DEFAULT_MAX_ROWS,
) -> Combinations:
    """Every r-combination of each event's taking-part hits, with the summed
    results of every choice of one key per member.

    A hit takes part when it has at least one key (with ``white_list``: at
    least one key in it); then all of its keys enter the choices. A
    ``white_list`` name that is not a key raises ValueError naming it, unless
    ``strict=False``.
    Combinations come in lexicographic order of their positions among the
    event's taking-part hits; a combination's rows in choice order, the first
    member's key varying fastest. Choices are key indices, so every choice
    has its row, also where keys holding commas join two choices to the same
    name. Sums start from +0.0 and add the members in
    member order. More than ``max_rows`` key-choice rows raises ValueError,
    more than the machine's memory MemoryError, both with the count, before
    anything is allocated.

    >>> import numpy as np
    >>> h = Hits([0, 3], [1.0, 2.0, 3.0], [0.0] * 3, [0.0] * 3, np.ones((3, 1, 4)),
    ...          np.ones((3, 1), bool), ("p",))
    >>> combinations(h, 2).members.tolist()
    [[0, 1], [0, 2], [1, 2]]
    """
    _need(h, Hits, "h")
    rr = _r(r)
    allowed = _allowed_keys(white_list, h.keys, _strict(strict))
    columns = _hits.combinations(
        *h._engine_args(), rr, allowed, _threads(threads), _max_rows(max_rows)
    )
    return Combinations._of(h, rr, columns)


def min_sqsum(
    c: Combinations,
    white_list: Optional[Iterable[str]] = None,
    *,
    strict: bool = True,
    threads: Optional[int] = None,
    max_rows: int = DEFAULT_MAX_ROWS,
) -> Best:
    """Per combination, the key-choice row of smallest (pz*pz + px*px) + py*py.

    With ``white_list`` only rows whose joined key name is in it compete;
    combinations left with none are dropped. The first smallest row in choice
    order wins. A NaN sum never wins over one that is a number; where every
    competing sum is NaN, the first row wins. A name in ``white_list`` that
    no choice of ``c.r`` of the keys can form raises ValueError naming it,
    unless ``strict=False``. (The dict road,
    ``tessal.as_minsqsum``, keeps a NaN met first; both agree wherever its
    answer is a number.) A combination whose key choices are too many to
    hold their partial sums (more than 2**18 for its first r - 1 members) is
    walked one choice at a time, with the same result.

    >>> import numpy as np
    >>> res = np.zeros((2, 2, 4)); res[:, 0, 0] = 1.0
    >>> h = Hits([0, 2], [1.0, 2.0], [0.0, 0.0], [0.0, 0.0], res, np.ones((2, 2), bool), ("p", "d"))
    >>> min_sqsum(combinations(h, 2), {"p,p", "p,d"}).key.tolist()
    ['p,d']
    """
    _need(c, Combinations, "c")
    tuples = _choice_tuples(white_list, c.keys, c.r, _strict(strict))
    columns = _hits.min_sqsum(
        c.event,
        c.members,
        c.flag,
        _u8(c.flag_mask),
        c.row_offsets,
        c.choices,
        c.sums,
        len(c.keys),
        tuples,
        _threads(threads),
        _max_rows(max_rows),
    )
    return Best._of(c.hits, c.r, columns)


def best(
    h: Hits,
    r: int,
    white_list: Optional[Iterable[str]] = None,
    choice_white_list: Optional[Iterable[str]] = None,
    *,
    strict: bool = True,
    threads: Optional[int] = None,
    max_rows: int = DEFAULT_MAX_ROWS,
) -> Best:
    """``min_sqsum(combinations(h, r, white_list), choice_white_list)`` without
    building the rows it does not keep.

    The result equals the two-step form bit for bit, on any number of
    threads, with the same rule for NaN (see :func:`min_sqsum`): a NaN sum
    never wins over a number. Memory stays bounded whatever the number of
    keys. More than ``max_rows`` kept combinations raises ValueError. A
    ``white_list`` name that is not a key, or a ``choice_white_list`` name
    that no choice of ``r`` keys can form, raises ValueError naming it,
    unless ``strict=False``.

    >>> import numpy as np
    >>> h = Hits([0, 3], [1.0, 2.0, 3.0], [0.0] * 3, [0.0] * 3, np.ones((3, 1, 4)),
    ...          np.ones((3, 1), bool), ("p",))
    >>> best(h, 3).sums.tolist()
    [[3.0, 3.0, 3.0, 3.0]]
    """
    _need(h, Hits, "h")
    rr = _r(r)
    allowed = _allowed_keys(white_list, h.keys, _strict(strict))
    tuples = _choice_tuples(choice_white_list, h.keys, rr, _strict(strict))
    columns = _hits.best(
        *h._engine_args(), rr, allowed, tuples, _threads(threads), _max_rows(max_rows)
    )
    return Best._of(h, rr, columns)


def _seed(seed: Optional[int]) -> int:
    if seed is None:
        return int.from_bytes(os.urandom(8), "little")
    try:
        s = operator.index(seed)
    except TypeError:
        raise TypeError("seed must be an int or None, got %s" % type(seed).__name__) from None
    if not 0 <= s < 2**64:
        raise ValueError("seed must be in [0, 2**64), got %d" % s)
    return s


def disjoint(
    b: Union[Best, Combinations],
    seed: Optional[int] = None,
    *,
    order: Any = None,
    threads: Optional[int] = None,
) -> np.ndarray:
    """A boolean mask over ``b``'s rows: per event, a maximal set of rows no two
    of which share a hit.

    Two hits are the same hit when they have the same hit index (their
    position in the :class:`Hits` arrays); times play no part. The rows of
    each event are visited in a random order and a row is kept when none of
    its hits was taken by a row kept before it. The order of event ``e``
    depends only on ``seed`` and ``e``: the same seed gives the same mask on
    every platform and any number of threads, also after rows of other events
    were dropped. Without a seed, one is drawn from the operating system.
    The rows of one event must stand together, events in increasing order,
    as every result and boolean selection of one keeps them; otherwise
    ValueError names the first row out of order.

    ``order``, one score per row (for example ``b.sqsum``, the |sum p|**2 of
    each kept choice), makes the visit greedy by score: each event's rows are
    visited in ascending score, rows of equal score in the seeded random
    order, and rows whose score is NaN after all others. So the rows of
    smallest |sum p| are kept first, which on simulated breakups keeps more
    true pairs than the random order does.

    >>> import numpy as np
    >>> h = Hits([0, 4], [1.0, 2.0, 3.0, 4.0], [0.0] * 4, [0.0] * 4, np.ones((4, 1, 4)),
    ...          np.ones((4, 1), bool), ("p",))
    >>> b = best(h, 2)
    >>> keep = disjoint(b, seed=7)
    >>> int(keep.sum())
    2
    >>> res = np.zeros((4, 1, 4)); res[:, 0, 0] = [1.0, -1.0, 2.0, -2.0]
    >>> b = best(Hits([0, 4], [1.0, 2.0, 3.0, 4.0], [0.0] * 4, [0.0] * 4, res,
    ...               np.ones((4, 1), bool), ("p",)), 2)
    >>> b.sqsum.tolist()
    [0.0, 9.0, 1.0, 1.0, 9.0, 0.0]
    >>> disjoint(b, seed=7, order=b.sqsum).tolist()
    [True, False, False, False, False, True]
    """
    if not isinstance(b, (Best, Combinations)):
        raise TypeError("b must be a korvane.hits.Best or Combinations, got %s" % type(b).__name__)
    s = _seed(seed)
    scores = None
    if order is not None:
        scores = _float_array(order, "order")
        _check_shape(scores, "order", (len(b),), "(rows,)")
    return _hits.disjoint(b.event, b.members, s, _threads(threads), scores).view(bool)
