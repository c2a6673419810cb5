"""The record dictionaries of ``korvane.tessal``, as typed dictionaries.

On the Python side a hit, a combined hit and an analysis result are plain
``dict`` objects with fixed keys; these classes only name their shapes for
type checkers and readers of signatures. They are never instantiated by the
package (calling one builds a plain ``dict``).

``as_`` and ``flag`` may be left out of an input dictionary. A returned hit
or combined hit always holds ``as_``; it holds ``flag`` only when the record
carries one.

Example::

    from korvane import AnalyzedHit, Hit

    p: AnalyzedHit = {"pz": 1.0, "px": 0.0, "py": 0.0, "ke": 0.5}
    h: Hit = {"t": 12.5, "x": 0.1, "y": -3.0, "as_": {"p": p}, "flag": 2}
"""

import sys
from typing import Dict, List

if sys.version_info >= (3, 8):
    from typing import TypedDict
else:
    # CPython 3.7 has no TypedDict. The classes below only name dict shapes,
    # so a stand-in keeps that: each is a plain class whose call builds a dict.
    class _TypedDictMeta(type):
        def __new__(mcs, name, bases, namespace, total=True):
            return super().__new__(mcs, name, (), namespace)

        def __call__(cls, *args, **kwargs):
            return dict(*args, **kwargs)

    TypedDict = _TypedDictMeta("TypedDict", (), {})

__all__ = ["AnalyzedHit", "CombinedHit", "Hit"]


class AnalyzedHit(TypedDict):
    """One analysis result: momentum components and kinetic energy.

    Example::

        result: AnalyzedHit = {"pz": 1.0, "px": 0.0, "py": 0.0, "ke": 0.5}
    """

    pz: float
    px: float
    py: float
    ke: float


class _HitPosition(TypedDict):
    t: float
    x: float
    y: float


class Hit(_HitPosition, total=False):
    """One detector hit: time, position, analysis results by key, an optional flag.

    Example::

        hit: Hit = {"t": 12.5, "x": 0.1, "y": -3.0,
                    "as_": {"p": {"pz": 1.0, "px": 0.0, "py": 0.0, "ke": 0.5}}}
    """

    as_: Dict[str, AnalyzedHit]
    flag: int


class _CombinedHitMembers(TypedDict):
    comb: List[Hit]


class CombinedHit(_CombinedHitMembers, total=False):
    """A combination of hits with the summed results of the group, keyed by
    the members' keys joined with ``","``.

    Example::

        pair: CombinedHit = {"comb": [first, second],
                             "as_": {"p,p": {"pz": 2.0, "px": 0.0, "py": 0.0, "ke": 1.0}}}
    """

    as_: Dict[str, AnalyzedHit]
    flag: int
