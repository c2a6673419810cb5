"""Indexed VSK reading: the native part of korvane.vsk."""

from typing import Dict, List, Optional, Tuple, Union

import numpy as np
import numpy.typing as npt

# The pulse columns: event, channel, first, length, offset, samples.
_PulseColumns = Tuple[
    npt.NDArray[np.int64],
    npt.NDArray[np.int32],
    npt.NDArray[np.int32],
    npt.NDArray[np.int32],
    npt.NDArray[np.int64],
    npt.NDArray[np.int16],
]

default_max_event_bytes: int
default_max_index_bytes: int

# The binding's classes are made by its own metaclass.
class _binding_type(type): ...

class Source(metaclass=_binding_type):
    def __init__(self, path: str, max_event_bytes: int, max_index_bytes: int) -> None: ...
    @property
    def index_bytes_per_event(self) -> int: ...
    @property
    def name(self) -> str: ...
    @property
    def closed(self) -> bool: ...
    @property
    def pos_begin(self) -> int: ...
    @property
    def size(self) -> int: ...
    @property
    def nsamples(self) -> int: ...
    @property
    def sample_interval(self) -> float: ...
    @property
    def channels(self) -> List[int]: ...
    @property
    def channel_info(self) -> List[Dict[str, Union[int, float]]]: ...
    def close(self) -> None: ...
    def scan(self, budget: int, drop: bool, until: int = ...) -> Tuple[bool, int]: ...
    @property
    def complete(self) -> bool: ...
    @property
    def nevents(self) -> int: ...
    @property
    def end_of_events(self) -> int: ...
    @property
    def dropped(self) -> Optional[Tuple[int, str]]: ...
    def tags(self) -> npt.NDArray[np.int32]: ...
    def offsets(self) -> npt.NDArray[np.int64]: ...
    def waves(
        self, start: int, stop: int, rows: List[int], single: bool, threads: int
    ) -> npt.NDArray[np.floating]: ...
    def scan_pulses(
        self, start: int, stop: int, rows: List[int], event_base: int, drop: bool, threads: int
    ) -> _PulseColumns: ...
    def pulses(
        self, start: int, stop: int, rows: List[int], event_base: int, threads: int
    ) -> _PulseColumns: ...
    def edges(
        self,
        start: int,
        stop: int,
        rows: List[int],
        event_base: int,
        params: List[Tuple[int, float, float, float, float, float, int]],
        threads: int,
    ) -> Dict[str, npt.NDArray[np.generic]]: ...
    def values(
        self,
        channel: npt.ArrayLike,
        offset: npt.ArrayLike,
        length: npt.ArrayLike,
        samples: npt.ArrayLike,
    ) -> npt.NDArray[np.float64]: ...

# The writer: a header from its records, and events from columns.
def encode_header(
    general: Tuple[int, int, int, float, int, float, int, float, int, int, int, int],
    records: List[Tuple[int, int, float, int, int, int, int]],
    gap: int,
    gap_byte: int,
) -> bytes: ...

class EventColumns(metaclass=_binding_type):
    def __init__(
        self,
        tag: npt.NDArray[np.int32],
        horpos: Optional[npt.NDArray[np.float64]],
        sections: npt.NDArray[np.int64],
        count: npt.NDArray[np.int16],
        pulses: npt.NDArray[np.int64],
        first: npt.NDArray[np.int32],
        length: npt.NDArray[np.int32],
        sample_offset: npt.NDArray[np.int64],
        sample_count: npt.NDArray[np.int64],
        samples: npt.NDArray[np.int16],
    ) -> None: ...

def encode_file(header: bytes, columns: EventColumns) -> bytes: ...
def write_file(path: str, header: bytes, columns: EventColumns) -> int: ...
