"""VSK files of the reader benchmarks, made with numpy.

The header comes from korvane.testing.vsk_bytes. Millions of pulses are too
many for its per-pulse Python loop, so the events are laid out here with whole
array operations; `check_against_writer` compares the first events with what
korvane.testing writes for the same content.
"""

from dataclasses import dataclass

import numpy as np

from korvane.testing import vsk_bytes


@dataclass(frozen=True)
class Layout:
    """What the events of a benchmark file hold."""

    name: str
    nchannels: int  # channels of the digitizer, used or not
    channels: tuple  # the used ones
    nsamples: int
    pulses: tuple  # (fewest, most) partial pulses per channel and event
    length: tuple  # (shortest, longest) partial pulse
    nevents: int


WIDE = Layout("wide", 8, (0, 2, 5, 7), 10_000, (3, 6), (50, 300), 20_000)
PULSE_HEAVY = Layout("pulse-heavy", 4, (0, 1, 2, 3), 2_000, (20, 20), (40, 40), 20_000)
# A few pulses per channel and event, as a detector run of sparse hits gives.
PULSE = Layout("pulse", 4, (0, 1, 3), 2_000, (0, 3), (20, 80), 20_000)

CALIBRATION = (
    {"baseline": 100, "gain": 0.25, "fullscale": 2000, "offset": -10},
    {"baseline": -40, "gain": 0.5, "fullscale": 2000, "offset": 0},
    {"baseline": 0, "gain": 1.5, "fullscale": 1000, "offset": 5},
    {"baseline": 2000, "gain": 0.125, "fullscale": 4000, "offset": 0},
)


def header_bytes(layout):
    return vsk_bytes(
        (),
        nsamples=layout.nsamples,
        sample_interval=0.5e-9,
        channels=layout.channels,
        nchannels=layout.nchannels,
        calibration=list(CALIBRATION[: len(layout.channels)]),
    )


@dataclass
class Events:
    """The pulses of a file, flat in file order (event, channel, pulse)."""

    tags: np.ndarray  # (E,) int32
    counts: np.ndarray  # (E, k) pulses per channel
    first: np.ndarray  # (P,) int32
    length: np.ndarray  # (P,) int32
    samples: np.ndarray  # (sum of length,) int16


def make_events(layout, nevents, seed=7):
    rng = np.random.default_rng(seed)
    k = len(layout.channels)
    counts = rng.integers(layout.pulses[0], layout.pulses[1] + 1, size=(nevents, k))
    npulses = int(counts.sum())
    length = rng.integers(layout.length[0], layout.length[1] + 1, size=npulses).astype(np.int32)
    # Pulses of one channel lie in ascending, separate slots of the waveform.
    slot_count = np.repeat(counts.ravel(), counts.ravel())
    starts = np.cumsum(counts.ravel()) - counts.ravel()
    slot_index = np.arange(npulses) - np.repeat(starts, counts.ravel())
    slot = layout.nsamples // slot_count
    first = slot_index * slot + rng.integers(0, 1 << 30, size=npulses) % (slot - length + 1)
    samples = rng.integers(-1500, 3000, size=int(length.sum()), dtype=np.int16)
    tags = np.arange(1, nevents + 1, dtype=np.int32) * 3
    return Events(tags, counts, first.astype(np.int32), length, samples)


def _put(buf, pos, values, dtype):
    raw = np.ascontiguousarray(values, dtype=dtype).view(np.uint8).reshape(len(pos), -1)
    buf[pos[:, None] + np.arange(raw.shape[1])] = raw


def event_bytes(events):
    """The event records, and the offset of each event within them."""
    nevents, k = events.counts.shape
    counts = events.counts.ravel()
    pulse_size = 8 + 2 * events.length.astype(np.int64)
    # Sizes of the sections (event, channel) and of the events.
    pulse_section = np.repeat(np.arange(nevents * k), counts)
    section_size = 2 + np.bincount(pulse_section, weights=pulse_size, minlength=nevents * k).astype(
        np.int64
    )
    event_size = 12 + section_size.reshape(nevents, k).sum(axis=1)
    event_start = np.concatenate(([0], np.cumsum(event_size)[:-1]))
    # Sections follow their event head and each other.
    within = np.cumsum(section_size.reshape(nevents, k), axis=1) - section_size.reshape(nevents, k)
    section_start = (event_start[:, None] + 12 + within).ravel()
    # A pulse starts after its section's count, past the pulses before it in
    # its section: its offset among all pulses less that of its section.
    pulse_within = np.cumsum(pulse_size) - pulse_size
    payload = section_size - 2
    section_base = np.cumsum(payload) - payload
    pulse_start = np.repeat(section_start + 2 - section_base, counts) + pulse_within
    total = int(event_size.sum())
    buf = np.zeros(total, dtype=np.uint8)
    is_sample = np.ones(total, dtype=bool)
    for pos, width in ((event_start, 12), (section_start, 2), (pulse_start, 8)):
        is_sample[pos[:, None] + np.arange(width)] = False
    _put(buf, event_start, events.tags, "<i4")
    _put(buf, event_start + 4, np.arange(nevents) * 1.0e-6, "<f8")  # horpos
    _put(buf, section_start, counts, "<i2")
    _put(buf, pulse_start, events.first, "<i4")
    _put(buf, pulse_start + 4, events.length, "<i4")
    buf[is_sample] = events.samples.astype("<i2").view(np.uint8)
    return buf, event_start


def writer_events(events, nevents):
    """The first nevents in the form korvane.testing.write_vsk takes."""
    out = []
    p = 0
    s = 0
    for e in range(nevents):
        sections = []
        for m in events.counts[e]:
            pulses = []
            for _ in range(int(m)):
                n = int(events.length[p])
                pulses.append((int(events.first[p]), events.samples[s : s + n].tolist()))
                p += 1
                s += n
            sections.append(pulses)
        out.append((int(events.tags[e]), sections))
    return out


def check_against_writer(layout, events, head, body, event_start, nevents=3):
    """The first events, byte for byte as the test writer makes them (horpos aside)."""
    ref = vsk_bytes(
        writer_events(events, nevents),
        nsamples=layout.nsamples,
        sample_interval=0.5e-9,
        channels=layout.channels,
        nchannels=layout.nchannels,
        calibration=list(CALIBRATION[: len(layout.channels)]),
    )
    end = int(event_start[nevents]) if nevents < len(event_start) else len(body)
    mine = np.frombuffer(head + body[:end].tobytes(), dtype=np.uint8).copy()
    theirs = np.frombuffer(ref, dtype=np.uint8).copy()
    if mine.size != theirs.size:
        raise AssertionError("benchmark file layout differs from korvane.testing in size")
    for start in event_start[:nevents]:
        horpos = len(head) + int(start) + 4
        mine[horpos : horpos + 8] = 0
        theirs[horpos : horpos + 8] = 0
    if not np.array_equal(mine, theirs):
        raise AssertionError("benchmark file layout differs from korvane.testing")


def write(layout, path, nevents=None, short_path=None, short_events=None):
    """Write the file of layout (nevents events); with short_path also a file
    of its first short_events events. Returns the number of events written."""
    nevents = layout.nevents if nevents is None else nevents
    events = make_events(layout, nevents)
    head = header_bytes(layout)
    body, event_start = event_bytes(events)
    check_against_writer(layout, events, head, body, event_start, min(3, nevents))
    with open(path, "wb") as f:
        f.write(head)
        body.tofile(f)
    if short_path is not None:
        end = int(event_start[short_events]) if short_events < nevents else len(body)
        with open(short_path, "wb") as f:
            f.write(head)
            body[:end].tofile(f)
    return nevents
