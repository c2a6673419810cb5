"""VSK file reading, event by event.

A ``VskReader`` reads the file's header at construction and closes the file
again; inside a ``with`` block it yields one dict per event: ``"tag"`` (int)
first, then ``"channel{n}"`` per used channel n, the channel's waveform as a
one-dimensional float64 array. The event dict is typed ``Dict[str, Any]``:
its keys are known only from the file's header.

Example::

    from korvane.brevik import VskReader

    with VskReader("run.vsk") as reader:
        for event in reader:
            wave = event["channel0"]
"""

from types import TracebackType
from typing import Any, Dict, Iterator, List, NoReturn, Optional, Type, TypedDict, TypeVar

from typing_extensions import disjoint_base

__all__ = ["VskReader"]

_Reader = TypeVar("_Reader", bound="VskReader")

class _Channel(TypedDict):
    fullscale: int
    offset: int
    baseline: int
    gain: float

@disjoint_base
class VskReader:
    """Reader of a VSK file: header values as properties, events by iteration.

    Example::

        with VskReader(filename) as r:
            for d in r:
                print(d)
                break
    """

    def __init__(self, filename: str) -> None: ...
    @property
    def filename(self) -> str:
        """The file name as given at construction."""
    @property
    def pos_begin(self) -> int:
        """Byte offset of the first event."""
    @property
    def pos_end(self) -> int:
        """End position: the file size in bytes."""
    @property
    def pos_cur(self) -> int:
        """Current byte offset of the open stream."""
    @property
    def nchannels(self) -> int:
        """Number of used channels."""
    @property
    def nsamples(self) -> int:
        """Number of samples of a waveform."""
    @property
    def sample_interval(self) -> float:
        """Sample interval."""
    @property
    def channels(self) -> List[int]:
        """Used channel numbers, ascending (a new list on every access)."""
    @property
    def channel_info(self) -> List[_Channel]:
        """Calibration of each used channel, in the order of ``channels``
        (new dicts on every access)."""
    def __enter__(self: _Reader) -> _Reader:
        """Open the file for reading; return the reader."""
    def __exit__(
        self,
        exc_type: Optional[Type[BaseException]],
        exc_val: Optional[BaseException],
        exc_tb: Optional[TracebackType],
    ) -> None:
        """Close the file; exceptions of the with block propagate."""
    def __iter__(self) -> Iterator[Dict[str, Any]]:
        """A new iterator over the events, from the first one."""
    def __reduce__(self) -> NoReturn:
        """Refused: a reader cannot be pickled or copied."""
    def __setstate__(self, state: object, /) -> NoReturn:
        """Refused: a reader cannot be pickled or copied."""
