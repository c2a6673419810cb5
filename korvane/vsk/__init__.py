"""VSK waveform files as an indexed table of events.

``open`` gives a ``VskFile``: its ``header``, the number of events
(``len``), the ``tags``, any event ``f[i]`` or range ``f[a:b]`` as dense
float64 waveforms, the pulses as stored (``f.pulses()``), the edges found in
them (``f.edges()``, see ``korvane.edges``), and batches (``f.iterate``).
``iterate`` runs over several files as one dataset. ``write`` writes a
``Pulses`` batch as a new file, and ``VskFile.skim`` keeps some events of a
file, byte for byte.
Decoding runs without the interpreter lock and, with ``threads=``, on
several cores; the results do not depend on the number of threads.

Example::

    >>> import korvane.vsk
    >>> with korvane.vsk.open("run042.vsk") as f:          # doctest: +SKIP
    ...     print(len(f), f.header.nsamples)
    ...     waves = f[0].waves                              # (k, nsamples) float64
    ...     for p in f.iterate(form="pulses"):
    ...         ...

``python -m korvane.vsk info FILE...`` prints what a file holds.
"""

from korvane.vsk._batches import Event, Header, Pulses, Waves
from korvane.vsk._file import (
    DEFAULT_MAX_EVENT_BYTES,
    DEFAULT_MAX_INDEX_BYTES,
    VskFile,
    VskTruncatedWarning,
    iterate,
    open,
)
from korvane.vsk._write import write

__all__ = [
    "open",
    "iterate",
    "write",
    "VskFile",
    "Event",
    "Waves",
    "Pulses",
    "Header",
    "VskTruncatedWarning",
    "DEFAULT_MAX_EVENT_BYTES",
    "DEFAULT_MAX_INDEX_BYTES",
]
