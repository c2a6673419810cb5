"""The C++ engine of korvane.hits; use korvane.hits, which checks the arguments."""

import sys
from typing import Any, Final, List, Optional, Tuple, final

import numpy as np
from _typeshed import structseq

class OutOfMemory(MemoryError): ...

# The results: named tuples of their columns (struct sequences, as
# os.stat_result is), made by the engine.
@final
class ComboArrays(
    structseq[np.ndarray],
    Tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray, np.ndarray, np.ndarray, np.ndarray],
):
    """The columns of a combination table, numpy arrays over the engine's memory."""

    if sys.version_info >= (3, 10):
        __match_args__: Final = (
            "event",
            "members",
            "flag",
            "flag_mask",
            "row_offsets",
            "choices",
            "sums",
        )
    @property
    def event(self) -> np.ndarray: ...
    @property
    def members(self) -> np.ndarray: ...
    @property
    def flag(self) -> np.ndarray: ...
    @property
    def flag_mask(self) -> np.ndarray: ...
    @property
    def row_offsets(self) -> np.ndarray: ...
    @property
    def choices(self) -> np.ndarray: ...
    @property
    def sums(self) -> np.ndarray: ...

@final
class BestArrays(
    structseq[np.ndarray],
    Tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray, np.ndarray, np.ndarray],
):
    """The columns of a table of one key choice per combination."""

    if sys.version_info >= (3, 10):
        __match_args__: Final = ("event", "members", "flag", "flag_mask", "choice", "sums")
    @property
    def event(self) -> np.ndarray: ...
    @property
    def members(self) -> np.ndarray: ...
    @property
    def flag(self) -> np.ndarray: ...
    @property
    def flag_mask(self) -> np.ndarray: ...
    @property
    def choice(self) -> np.ndarray: ...
    @property
    def sums(self) -> np.ndarray: ...

@final
class HitArrays(
    structseq[Any],
    Tuple[
        np.ndarray,
        np.ndarray,
        np.ndarray,
        np.ndarray,
        np.ndarray,
        np.ndarray,
        Optional[np.ndarray],
        Optional[np.ndarray],
        Tuple[str, ...],
    ],
):
    """The arrays of a run read from hit dicts."""

    if sys.version_info >= (3, 10):
        __match_args__: Final = (
            "offsets",
            "t",
            "x",
            "y",
            "results",
            "mask",
            "flag",
            "flag_mask",
            "keys",
        )
    @property
    def offsets(self) -> np.ndarray: ...
    @property
    def t(self) -> np.ndarray: ...
    @property
    def x(self) -> np.ndarray: ...
    @property
    def y(self) -> np.ndarray: ...
    @property
    def results(self) -> np.ndarray: ...
    @property
    def mask(self) -> np.ndarray: ...
    @property
    def flag(self) -> Optional[np.ndarray]: ...
    @property
    def flag_mask(self) -> Optional[np.ndarray]: ...
    @property
    def keys(self) -> Tuple[str, ...]: ...

def combinations(
    offsets: np.ndarray,
    results: np.ndarray,
    mask: np.ndarray,
    flag: Optional[np.ndarray],
    flag_mask: Optional[np.ndarray],
    r: int,
    allowed: Optional[np.ndarray],
    threads: int,
    max_rows: int,
) -> ComboArrays: ...
def best(
    offsets: np.ndarray,
    results: np.ndarray,
    mask: np.ndarray,
    flag: Optional[np.ndarray],
    flag_mask: Optional[np.ndarray],
    r: int,
    allowed: Optional[np.ndarray],
    tuples: Optional[np.ndarray],
    threads: int,
    max_rows: int,
) -> BestArrays: ...
def min_sqsum(
    event: np.ndarray,
    members: np.ndarray,
    flag: np.ndarray,
    flag_mask: np.ndarray,
    row_offsets: np.ndarray,
    choices: np.ndarray,
    sums: np.ndarray,
    nkeys: int,
    tuples: Optional[np.ndarray],
    threads: int,
    max_rows: int,
) -> BestArrays: ...
def disjoint(
    event: np.ndarray,
    members: np.ndarray,
    seed: int,
    threads: int,
    order: Optional[np.ndarray] = None,
) -> np.ndarray: ...
def joined_keys(choice: np.ndarray, keys: List[str]) -> np.ndarray: ...
def from_records(events: object, keys: Optional[Tuple[str, ...]]) -> Optional[HitArrays]: ...
