"""Edge finding in zero-suppressed pulses: the native part of korvane.edges."""

from typing import Dict, List, Tuple

import numpy as np
import numpy.typing as npt

class MatchArrays:
    """The pairs of a match: the reference edge's row, its event and, per other
    channel, the matched row (-1 where none is)."""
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
