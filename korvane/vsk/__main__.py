"""python -m korvane.vsk info FILE... : a quick look at VSK files;
python -m korvane.vsk skim IN OUT --events FILE.npy : some of a file's events."""

import argparse
import sys
import warnings
from typing import Any, List, Optional, Sequence, Tuple

import numpy as np

from korvane.vsk._file import DEFAULT_MAX_EVENT_BYTES
from korvane.vsk._file import open as open_vsk

_TIMES = ((1.0, "s"), (1e-3, "ms"), (1e-6, "µs"), (1e-9, "ns"), (1e-12, "ps"), (1e-15, "fs"))
_RATES = ((1e12, "TS/s"), (1e9, "GS/s"), (1e6, "MS/s"), (1e3, "kS/s"), (1.0, "S/s"))


def _scaled(value: float, units: Sequence[Tuple[float, str]]) -> str:
    """value in the largest unit in which it reads at least 1 (to 6 digits)."""
    text = ""
    for scale, unit in units:
        text = "%.6g %s" % (value / scale, unit)
        if float(text.split()[0]) >= 1:
            break
    return text


def _interval_text(seconds: float) -> str:
    """The sample interval in seconds, readable: with the unit in which it
    reads from 1 to 999.999 (s down to fs, to 6 significant digits), and the
    sampling rate.

    Example::

        >>> _interval_text(5e-10)
        '500 ps (2 GS/s)'
    """
    return "%s (%s)" % (_scaled(seconds, _TIMES), _scaled(1.0 / seconds, _RATES))


def _info(path: str, max_event_bytes: int, truncated: str) -> str:
    """The report on one file; raises before anything is printed for a bad one."""
    with open_vsk(path, max_event_bytes=max_event_bytes, truncated=truncated) as f:
        h = f.header
        # The warning of a dropped last event goes to stderr as a line of its own.
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            nevents = len(f)
        for w in caught:
            print("warning: %s" % w.message, file=sys.stderr, flush=True)
        lines = [
            path,
            "  file size:        %s bytes" % format(f.size, ","),
            "  first event at:   byte %s" % format(h.pos_begin, ","),
            "  events:           %s" % format(nevents, ","),
            "  samples:          %d per waveform" % h.nsamples,
            "  sample interval:  %s" % _interval_text(h.sample_interval),
            "  channels:         %d used: %s" % (h.nchannels, h.channels),
        ]
        for c, info in zip(h.channels, h.channel_info):
            lines.append(
                "    channel %-3d gain %r, baseline %d, fullscale %d, offset %d"
                % (c, info["gain"], info["baseline"], info["fullscale"], info["offset"])
            )
    return "\n".join(lines)


def _event_choice(events: Optional[str], span: Optional[str], n: int) -> Any:
    """The events of ``skim``: an .npy file of event numbers or a boolean
    mask, or a range "A:B" (slice rules, either side may be empty)."""
    if (events is None) == (span is None):
        raise ValueError("skim: give exactly one of --events FILE.npy and --range A:B")
    if events is not None:
        return np.load(events, allow_pickle=False)
    assert span is not None
    parts = span.split(":")
    if len(parts) != 2:
        raise ValueError("skim: --range must be A:B, not %r" % span)
    try:
        a, b = (int(p) if p.strip() else None for p in parts)
    except ValueError:
        raise ValueError("skim: --range must be A:B of integers, not %r" % span) from None
    return np.arange(n)[slice(a, b)]


def _skim(args: argparse.Namespace) -> int:
    with open_vsk(args.input, truncated=args.truncated) as f:
        chosen = _event_choice(args.events, args.range, len(f))
        written = f.skim(args.output, chosen)
    print("%s: %d of %d events written to %s" % (args.input, written, len(f), args.output))
    return 0


def main(argv: Optional[List[str]] = None) -> int:
    """The command line: ``python -m korvane.vsk info [options] FILE...`` and
    ``python -m korvane.vsk skim IN OUT (--events FILE.npy | --range A:B)``.

    Returns the exit status: 0, or 1 when a file could not be read (its
    error is printed to stderr, the other files are still reported).

    Example::

        >>> main(["info", "--truncated", "drop", "run042.vsk"])   # doctest: +SKIP
        0
        >>> main(["skim", "run042.vsk", "pairs.vsk", "--events", "pairs.npy"])  # doctest: +SKIP
        0
    """
    parser = argparse.ArgumentParser(
        prog="python -m korvane.vsk", description="A quick look at VSK files."
    )
    sub = parser.add_subparsers(dest="command", required=True)
    info = sub.add_parser("info", help="header, event count, channels, calibration, size")
    info.add_argument("files", nargs="+", metavar="FILE")
    info.add_argument(
        "--max-event-bytes",
        type=int,
        default=DEFAULT_MAX_EVENT_BYTES,
        help="largest dense event accepted (default %(default)s)",
    )
    info.add_argument(
        "--truncated",
        choices=("raise", "drop"),
        default="raise",
        help="a file cut in its last event: an error (raise, the default), or "
        "report its complete events with a warning (drop)",
    )
    skim = sub.add_parser(
        "skim", help="write the chosen events of a file, as stored, to a new file"
    )
    skim.add_argument("input", metavar="IN")
    skim.add_argument("output", metavar="OUT")
    skim.add_argument(
        "--events", metavar="FILE.npy", help="event numbers, or a boolean mask, saved with numpy"
    )
    skim.add_argument("--range", metavar="A:B", help="the events A … B - 1 (slice rules)")
    skim.add_argument("--truncated", choices=("raise", "drop"), default="raise")
    args = parser.parse_args(argv)
    if args.command == "skim":
        try:
            return _skim(args)
        except (OSError, ValueError, IndexError, TypeError) as exc:
            print("error: %s" % exc, file=sys.stderr)
            return 1
    status = 0
    for path in args.files:
        try:
            print(_info(path, args.max_event_bytes, args.truncated), flush=True)
        except (OSError, ValueError) as exc:
            print("error: %s" % exc, file=sys.stderr)
            status = 1
    return status


if __name__ == "__main__":
    sys.exit(main())
