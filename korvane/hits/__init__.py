"""The columnar road: the hits of whole runs as flat numpy arrays.

The hits of many events are held as arrays; combinations, the key choice of
smallest squared momentum and disjoint selections are computed in C++ over
all events at once, in parallel and without the interpreter lock. Members are
hit indices and keys are key indices; joined key names are made only for the
rows that are kept, when they are first asked for.

>>> from korvane import hits
>>> h = hits.from_events([[
...     {"t": 1.0, "x": 0.0, "y": 0.0, "as_": {"p": {"pz": 1.0, "px": 0.0, "py": 0.0, "ke": 1.0}}},
...     {"t": 2.0, "x": 0.0, "y": 0.0, "as_": {"p": {"pz": 0.0, "px": 1.0, "py": 0.0, "ke": 1.0}},
...      "flag": 3},
... ]])
>>> b = hits.best(h, 2)
>>> b.members.tolist(), b.key.tolist(), b.sums.tolist()
([[0, 1]], ['p,p'], [[1.0, 1.0, 0.0, 2.0]])
"""

from __future__ import annotations

from korvane.hits._awkward import from_awkward, to_awkward
from korvane.hits._convert import DEFAULT_MAX_ROWS
from korvane.hits._convert import Record as Record  # the type of a record dict, as before
from korvane.hits._convert import _split_joined as _split_joined  # the tests reach it here
from korvane.hits._dict_road import from_events, to_events
from korvane.hits._ops import best, combinations, disjoint, min_sqsum
from korvane.hits._results import Best, Combinations
from korvane.hits._run import Hits

__all__ = [
    "Hits",
    "Combinations",
    "Best",
    "from_events",
    "combinations",
    "min_sqsum",
    "best",
    "disjoint",
    "to_events",
    "to_awkward",
    "from_awkward",
    "DEFAULT_MAX_ROWS",
]


# The classes and functions, and the classes' methods, are korvane.hits's
# own, as they were when this was one module: reprs, help(), doctest and
# pickles name them by korvane.hits, and a pickle of a result made then loads
# now.
def _own(obj: object) -> None:
    obj.__module__ = __name__
    for member in vars(obj).values() if isinstance(obj, type) else ():
        if isinstance(member, property):
            member = member.fget
        if callable(member) and getattr(member, "__module__", None) != __name__:
            member.__module__ = __name__


for _name in __all__:
    if callable(globals()[_name]):
        _own(globals()[_name])
del _name, _own
