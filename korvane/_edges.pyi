"""Edge finding in zero-suppressed pulses: the native part of korvane.edges."""

import sys
from typing import Dict, Final, List, Tuple, final

import numpy as np
import numpy.typing as npt
from _typeshed import structseq

# A named tuple of columns (a struct sequence, as os.stat_result is), made by match.
@final
class MatchArrays(
    structseq[npt.NDArray[np.int64]],
    Tuple[npt.NDArray[np.int64], npt.NDArray[np.int64], npt.NDArray[np.int64]],
):
    """The pairs of a match: the reference edge's row, its event and, per other
    channel, the matched row (-1 where none is)."""

    if sys.version_info >= (3, 10):
        __match_args__: Final = ("reference", "event", "rows")
    @property
    def reference(self) -> npt.NDArray[np.int64]: ...
    @property
    def event(self) -> npt.NDArray[np.int64]: ...
    @property
    def rows(self) -> npt.NDArray[np.int64]: ...

def find(
    event: npt.ArrayLike,
    channel: npt.ArrayLike,
    first: npt.ArrayLike,
    length: npt.ArrayLike,
    offset: npt.ArrayLike,
    samples: npt.ArrayLike,
    nsamples: int,
    channels: List[int],
    params: List[Tuple[int, float, float, float, float, float, int]],
    calibration: List[Tuple[float, float]],
    threads: int,
) -> Dict[str, npt.NDArray[np.generic]]: ...
def match(
    event: npt.ArrayLike,
    channel: npt.ArrayLike,
    time: npt.ArrayLike,
    reference: int,
    others: List[int],
    windows: List[Tuple[float, float]],
    threads: int,
) -> MatchArrays: ...
