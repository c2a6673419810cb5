"""Hit combination and selection; the functions take and return plain dicts and lists.

Every function has one overload per registration of the extension module,
tried in the order below: the number of arguments, and for ``as_minsqsum``
whether a single combined-hit dict or a sequence of them is given, picks the
form. Arguments that fit no form raise TypeError.

``inspect.signature`` cannot read these functions: the extension module's
functions carry no ``__text_signature__`` (an overloaded function has no
single signature, and the generated docstrings do not use the form that
``inspect`` parses). The signatures are in this stub and, for every
overload, in each function's ``__doc__``.

Example::

    from korvane.tessal import as_minsqsum, combine, zip_to_hits

    hits = zip_to_hits([1.0, 2.0], [0.1, 0.2], [0.3, 0.4])
    for h in hits:
        h["as_"] = {"p": {"pz": h["t"], "px": 0.0, "py": 0.0, "ke": 1.0}}
    pairs = combine(hits, 2)
    best = as_minsqsum(pairs)
"""

from typing import Any, List, Sequence, Set, Union, overload

import numpy as np
import numpy.typing as npt

from korvane._records import CombinedHit, Hit

__all__ = ["zip_to_hits", "combine", "as_minsqsum", "filter_duphits"]

# Times and positions: any sequence of numbers, numpy arrays included.
_Floats = Union[Sequence[float], npt.NDArray[np.floating[Any]], npt.NDArray[np.integer[Any]]]
# Flags: signed 32-bit integers.
_Ints = Union[Sequence[int], npt.NDArray[np.integer[Any]]]

@overload
def zip_to_hits(t: _Floats, x: _Floats, y: _Floats) -> List[Hit]:
    """Hits from parallel arrays of times and positions, without flags.

    The shortest array bounds the number of hits; every hit has an empty
    ``as_``.

    Example::

        >>> zip_to_hits([1.0, 2.0], [0.5, 0.25], [3.0, 4.0])[0]
        {'t': 1.0, 'x': 0.5, 'y': 3.0, 'as_': {}}
    """

@overload
def zip_to_hits(t: _Floats, x: _Floats, y: _Floats, flag: _Ints) -> List[Hit]:
    """Hits from parallel arrays of times, positions and flags.

    Example::

        >>> zip_to_hits([1.0], [0.5], [3.0], [7])
        [{'t': 1.0, 'x': 0.5, 'y': 3.0, 'as_': {}, 'flag': 7}]
    """

@overload
def combine(hits: Sequence[Hit], r: int) -> List[CombinedHit]:
    """Every combination of ``r`` hits that have analysis results.

    Combinations come in lexicographic order of the hits' positions; each
    holds, for every way of choosing one analysis key per member, the summed
    results under the chosen keys joined with ``","``. The flag of a
    combination is the largest flag of its members. ``r`` = 0 raises
    IndexError; ``r`` below 0 or above the number of usable hits gives ``[]``.

    Example::

        >>> p = {"pz": 1.0, "px": 0.0, "py": 0.0, "ke": 1.0}
        >>> hits = [{"t": 1.0, "x": 0.0, "y": 0.0, "as_": {"p": p}},
        ...         {"t": 2.0, "x": 0.0, "y": 0.0, "as_": {"p": p}}]
        >>> combine(hits, 2)[0]["as_"]
        {'p,p': {'pz': 2.0, 'px': 0.0, 'py': 0.0, 'ke': 2.0}}
    """

@overload
def combine(hits: Sequence[Hit], r: int, white_list: Set[str]) -> List[CombinedHit]:
    """As ``combine(hits, r)``, over the hits with at least one white-listed key.

    A hit that takes part contributes all of its keys. ``white_list`` must be
    a ``set``; a frozenset, list or tuple raises TypeError.

    Example::

        >>> pairs = combine(hits, 2, {"p"})
    """

@overload
def as_minsqsum(hit: CombinedHit) -> CombinedHit:
    """The combination with only its result of smallest pz² + px² + py².

    On equal sums exactly one result is kept; a combination without results
    comes back with an empty ``as_``.

    Example::

        >>> as_minsqsum({"comb": [], "as_": {"a": {"pz": 3.0, "px": 0.0, "py": 0.0, "ke": 0.0},
        ...                                   "b": {"pz": 1.0, "px": 0.0, "py": 0.0, "ke": 9.0}}})
        {'comb': [], 'as_': {'b': {'pz': 1.0, 'px': 0.0, 'py': 0.0, 'ke': 9.0}}}
    """

@overload
def as_minsqsum(hit: CombinedHit, white_list: Set[str]) -> CombinedHit:
    """As ``as_minsqsum(hit)``, with only the white-listed keys competing.

    Example::

        >>> best = as_minsqsum(pair, {"p,p", "d,p"})
    """

@overload
def as_minsqsum(hits: Sequence[CombinedHit]) -> List[CombinedHit]:
    """Each combination reduced to its minimum-square-sum result; combinations
    left without a result are dropped, the others keep their order.

    Example::

        >>> best = as_minsqsum(combine(hits, 2))
    """

@overload
def as_minsqsum(hits: Sequence[CombinedHit], white_list: Set[str]) -> List[CombinedHit]:
    """As ``as_minsqsum(hits)``, with only the white-listed keys competing.

    Example::

        >>> best = as_minsqsum(combine(hits, 2), {"p,p"})
    """

def filter_duphits(hits: Sequence[CombinedHit]) -> List[CombinedHit]:
    """A maximal set of combinations of which no two share a hit time.

    The combinations are visited in a fresh random order per call; each one
    sharing no time with those already kept is kept. The kept combinations
    come back in their input order.

    Example::

        >>> kept = filter_duphits(as_minsqsum(combine(hits, 2)))
    """
