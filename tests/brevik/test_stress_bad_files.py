"""Damaged VSK files: a small file cut at every byte offset, and copies of it
with random bytes changed. Reading them gives only the reader's documented
exceptions, never a crash, a hang or events that are not in the file.

Each kind of damage runs in a child interpreter under a timeout, so that a
crash or a hang fails the test instead of taking the suite down.
"""

import json
import re
import subprocess
import sys
import textwrap

from korvane.testing import vsk_bytes

EVENTS = [
    (11, [[(0, [1, 2, 3]), (9, [-4, 5])], []]),
    (12, [0, [(2, [32767, -32768, 7])]]),
    (13, [[(4, [9] * 6)], [(0, [1]), (15, [2])]]),
    (14, [-1, [(1, [3, 3])]]),
]
HEADER = dict(nsamples=16, channels=[1, 4], calibration=[{"baseline": 2, "gain": 0.5}, {}])

# What reading a damaged file may raise: the file errors and the decoder's
# refusal of pulses that do not fit and of a negative number of samples.
DOCUMENTED = [
    ("OSError", r"Fail to read a block: \d+!"),
    ("OSError", r"Fail to seek a position: -?\d+!"),
    (
        "ValueError",
        r"Partial pulse does not fit in the waveform: first index -?\d+, "
        r"length -?\d+, number of samples -?\d+!",
    ),
    ("ValueError", r"Negative number of samples: -\d+!"),
]

CHILD = textwrap.dedent("""
    import json, random, sys
    from korvane.brevik import VskReader

    mode, source, scratch = sys.argv[1:4]
    data = open(source, "rb").read()

    def read(content):
        with open(scratch, "wb") as f:
            f.write(content)
        events = []
        try:
            with VskReader(scratch) as r:
                for e in r:
                    events.append({k: v if k == "tag" else v.tolist() for k, v in e.items()})
        except Exception as e:
            return events, [type(e).__name__, str(e)]
        return events, None

    if mode == "cuts":
        full, _ = read(data)
        report = []
        for cut in range(len(data) + 1):
            events, error = read(data[:cut])
            report.append([cut, len(events), events == full[:len(events)], error])
    else:
        rng = random.Random(20240611)
        report = []
        # Not the number of samples (bytes 16 to 19): it sizes every event's
        # array, and the format allows any size.
        offsets = [i for i in range(len(data)) if i not in range(16, 20)]
        for _ in range(int(mode)):
            content = bytearray(data)
            for _ in range(rng.randint(1, 3)):
                at = rng.choice(offsets)
                content[at] ^= 1 << rng.randrange(8)
            report.append(read(bytes(content))[1])
    print(json.dumps(report))
""")


def run_child(tmp_path, mode):
    source = tmp_path / "source.vsk"
    source.write_bytes(vsk_bytes(EVENTS, **HEADER))
    proc = subprocess.run(
        [sys.executable, "-c", CHILD, mode, str(source), str(tmp_path / "x.vsk")],
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert proc.returncode == 0, proc.stderr[-3000:]
    return json.loads(proc.stdout)


def undocumented(errors):
    return [
        e
        for e in errors
        if e is not None
        and not any(e[0] == kind and re.fullmatch(text, e[1]) for kind, text in DOCUMENTED)
    ]


def test_file_cut_at_every_offset(tmp_path):
    header_size = len(vsk_bytes([], **HEADER))
    ends = [len(vsk_bytes(EVENTS[:i], **HEADER)) for i in range(len(EVENTS) + 1)]
    report = run_child(tmp_path, "cuts")
    assert [cut for cut, *_ in report] == list(range(ends[-1] + 1))
    assert undocumented([error for *_, error in report]) == []
    for cut, count, is_prefix, error in report:
        assert is_prefix, cut  # what comes out is what the file holds
        complete = sum(end <= cut for end in ends[1:])
        assert count == complete, cut
        if cut >= header_size:
            # Cut at the end of an event: a shorter, valid file. Inside one:
            # the events before it, then the read that came back short.
            assert (error is None) == (cut in ends), cut
            if error is not None:
                assert error[0] == "OSError" and error[1].startswith("Fail to read a block: ")


def test_random_byte_flips(tmp_path):
    report = run_child(tmp_path, "500")
    assert len(report) == 500
    assert undocumented(report) == []
