"""Tables of korvane's records as pandas DataFrames (pandas is optional).

One row per record; a column of r values per row is split into r scalar
columns named ``<name>_0`` … ``<name>_<r-1>``, the summed results into
``pz``, ``px``, ``py``, ``ke``. The frames hold copies: changing one
changes nothing of korvane's arrays.
"""

import importlib
from typing import Any, List, Sequence, Tuple

import numpy as np

_COMPONENTS = ("pz", "px", "py", "ke")
Columns = List[Tuple[str, np.ndarray]]


def pandas_module(what: str) -> Any:
    """The pandas module, or an ImportError naming ``what`` and the extra.

    Example::

        >>> pd = pandas_module("Best.to_pandas")    # doctest: +SKIP
    """
    try:
        return importlib.import_module("pandas")
    except ImportError:
        raise ImportError(
            '%s needs pandas: pip install "korvane[pandas]" (or pip install pandas)' % what
        ) from None


def split(name: str, a: np.ndarray, width: int) -> Columns:
    """The columns ``name_0`` … of an (n, width) array."""
    a = np.asarray(a).reshape(len(a), width)
    return [("%s_%d" % (name, i), a[:, i]) for i in range(width)]


def sums(a: np.ndarray) -> Columns:
    """pz, px, py, ke of an (n, 4) array of summed results."""
    a = np.asarray(a).reshape(len(a), 4)
    return [(c, a[:, i]) for i, c in enumerate(_COMPONENTS)]


def key_results(keys: Sequence[str], results: np.ndarray, mask: np.ndarray) -> Columns:
    """Per key ``<key>.mask`` and ``<key>.pz`` … ``<key>.ke``, NaN where the
    hit has no result under the key."""
    out: Columns = []
    for k, key in enumerate(keys):
        has = np.asarray(mask[:, k], dtype=bool)
        out.append((key + ".mask", has))
        for i, c in enumerate(_COMPONENTS):
            out.append((key + "." + c, np.where(has, results[:, k, i], np.nan)))
    return out


def frame(pd: Any, columns: Sequence[Tuple[str, Any]]) -> Any:
    """A DataFrame of the columns, in order, holding copies of them."""
    return pd.DataFrame(dict(columns), copy=True)
