"""python -m korvane.vsk info FILE... : a quick look at VSK files."""

import argparse
import sys
from typing import List, Optional

from korvane.vsk._file import DEFAULT_MAX_EVENT_BYTES
from korvane.vsk._file import open as open_vsk


def _info(path: str, max_event_bytes: int) -> str:
    """The report on one file; raises before anything is printed for a bad one."""
    with open_vsk(path, max_event_bytes=max_event_bytes) as f:
        h = f.header
        lines = [
            path,
            "  file size:        %s bytes" % format(f.size, ","),
            "  first event at:   byte %s" % format(h.pos_begin, ","),
            "  events:           %s" % format(len(f), ","),
            "  samples:          %d per waveform" % h.nsamples,
            "  sample interval:  %r" % h.sample_interval,
            "  channels:         %d used: %s" % (h.nchannels, h.channels),
        ]
        for c, info in zip(h.channels, h.channel_info):
            lines.append(
                "    channel %-3d gain %r, baseline %d, fullscale %d, offset %d"
                % (c, info["gain"], info["baseline"], info["fullscale"], info["offset"])
            )
    return "\n".join(lines)


def main(argv: Optional[List[str]] = None) -> int:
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
    args = parser.parse_args(argv)
    status = 0
    for path in args.files:
        try:
            print(_info(path, args.max_event_bytes), flush=True)
        except (OSError, ValueError) as exc:
            print("error: %s" % exc, file=sys.stderr)
            status = 1
    return status


if __name__ == "__main__":
    sys.exit(main())
