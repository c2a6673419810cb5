"""Indexed VSK reading: the native part of korvane.vsk."""

import sys
from typing import Any, Dict, Final, List, Optional, Tuple, Union, final

import numpy as np
import numpy.typing as npt
from _typeshed import structseq

default_max_event_bytes: int
default_max_index_bytes: int

# The binding's classes are made by its own metaclass.
class _binding_type(type): ...

# The results: named tuples of their fields (struct sequences, as
# os.stat_result is), made by the reads.
@final
class PulseColumns(
    structseq[np.ndarray],
    Tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray, np.ndarray, np.ndarray],
):
    """The columns of a pulse batch as read, one row per stored pulse."""

    if sys.version_info >= (3, 10):
        __match_args__: Final = ("event", "channel", "first", "length", "offset", "samples")
    @property
    def event(self) -> npt.NDArray[np.int64]: ...
    @property
    def channel(self) -> npt.NDArray[np.int32]: ...
    @property
    def first(self) -> npt.NDArray[np.int32]: ...
    @property
    def length(self) -> npt.NDArray[np.int32]: ...
    @property
    def offset(self) -> npt.NDArray[np.int64]: ...
    @property
    def samples(self) -> npt.NDArray[np.int16]: ...

@final
class ScanProgress(structseq[Any], Tuple[bool, int]):
    """How far an index scan got: complete, and the bytes of events scanned."""

    if sys.version_info >= (3, 10):
        __match_args__: Final = ("complete", "scanned")
    @property
    def complete(self) -> bool: ...
    @property
    def scanned(self) -> int: ...

@final
class DroppedEvent(structseq[Any], Tuple[int, str]):
    """The incomplete last event a scan dropped: its byte offset and why."""

    if sys.version_info >= (3, 10):
        __match_args__: Final = ("offset", "reason")
    @property
    def offset(self) -> int: ...
    @property
    def reason(self) -> str: ...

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
    def scan(self, budget: int, drop: bool, until: int = ...) -> ScanProgress: ...
    @property
    def complete(self) -> bool: ...
    @property
    def nevents(self) -> int: ...
    @property
    def end_of_events(self) -> int: ...
    @property
    def dropped(self) -> Optional[DroppedEvent]: ...
    def tags(self) -> npt.NDArray[np.int32]: ...
    def offsets(self) -> npt.NDArray[np.int64]: ...
    def waves(
        self, start: int, stop: int, rows: List[int], single: bool, threads: int
    ) -> npt.NDArray[np.floating]: ...
    def scan_waves(
        self, start: int, stop: int, rows: List[int], single: bool, drop: bool
    ) -> Tuple[npt.NDArray[np.int32], npt.NDArray[np.floating]]: ...
    def scan_pulses(
        self, start: int, stop: int, rows: List[int], event_base: int, drop: bool, threads: int
    ) -> PulseColumns: ...
    def pulses(
        self, start: int, stop: int, rows: List[int], event_base: int, threads: int
    ) -> PulseColumns: ...
    def edges(
        self,
        start: int,
        stop: int,
        rows: List[int],
        event_base: int,
        params: List[Tuple[int, float, float, float, float, float, int]],
        threads: int,
    ) -> Dict[str, npt.NDArray[np.generic]]: ...

# Pulse columns in memory: their values, and their dense (nevents, len(rows),
# nsamples) form, from the calibration of each channel number.
def pulse_values(
    channel: npt.NDArray[np.int32],
    offset: npt.NDArray[np.int64],
    length: npt.NDArray[np.int32],
    samples: npt.NDArray[np.int16],
    channels: npt.NDArray[np.int32],
    gain: npt.NDArray[np.float64],
    baseline: npt.NDArray[np.float64],
) -> npt.NDArray[np.float64]: ...
def pulse_waves(
    event: npt.NDArray[np.int64],
    channel: npt.NDArray[np.int32],
    first: npt.NDArray[np.int32],
    length: npt.NDArray[np.int32],
    offset: npt.NDArray[np.int64],
    samples: npt.NDArray[np.int16],
    channels: npt.NDArray[np.int32],
    gain: npt.NDArray[np.float64],
    baseline: npt.NDArray[np.float64],
    event_base: int,
    nevents: int,
    rows: List[int],
    nsamples: int,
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
