"""The C++ engine of korvane.hits; use korvane.hits, which checks the arguments."""

from typing import List, Optional, Tuple

import numpy as np

class OutOfMemory(MemoryError): ...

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
) -> Tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray, np.ndarray, np.ndarray, np.ndarray]: ...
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
) -> Tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray, np.ndarray, np.ndarray]: ...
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
) -> Tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray, np.ndarray, np.ndarray]: ...
def disjoint(
    event: np.ndarray,
    members: np.ndarray,
    seed: int,
    threads: int,
    order: Optional[np.ndarray] = None,
) -> np.ndarray: ...
def joined_keys(choice: np.ndarray, keys: List[str]) -> np.ndarray: ...
def from_records(
    events: object, keys: Optional[Tuple[str, ...]]
) -> Optional[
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
    ]
]: ...
