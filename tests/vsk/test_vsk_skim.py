"""Skims: the chosen events of a file written to a new one, byte for byte."""

import os

import numpy as np
import pytest

import korvane.vsk as vsk
from korvane.testing import write_vsk


@pytest.fixture
def run(tmp_path):
    path = tmp_path / "run.vsk"
    events = [
        (100 + i, [[(i % 5, list(range(i % 4 + 1)))], [(2, [-i, i])] * (i % 3)]) for i in range(12)
    ]
    write_vsk(
        path,
        events,
        nsamples=10,
        channels=[0, 3],
        calibration=[{"gain": 0.5, "baseline": 3}, {}],
        header_length=50 + 48 - 4 + 7,
    )
    return path


@pytest.mark.parametrize(
    "events",
    [
        [3, 4, 5, 9, 0],  # runs of neighbours and a step back
        [11, 11, -1],  # repeats and negative numbers
        np.arange(12) % 3 == 0,  # a mask
        np.array([], dtype=np.int64),  # no events: the header alone
        np.arange(12, dtype=np.uint16),  # every event: the same file
    ],
)
def test_a_skim_reads_back_as_the_chosen_events(tmp_path, run, events):
    out = tmp_path / "skim.vsk"
    with vsk.open(run) as f:
        chosen = np.arange(12)[events] if np.asarray(events).dtype == bool else np.asarray(events)
        chosen = np.where(chosen < 0, chosen + 12, chosen).astype(int)
        assert f.skim(out, events) == len(chosen)
        data = run.read_bytes()
        ends = np.append(f.offsets[1:], len(data))
        want = data[: f.header.pos_begin] + b"".join(data[f.offsets[i] : ends[i]] for i in chosen)
        assert out.read_bytes() == want
        whole = f.read()
        with vsk.open(out) as g:
            fields = ("channels", "nsamples", "sample_interval", "channel_info", "pos_begin")
            assert [getattr(g.header, a) for a in fields] == [getattr(f.header, a) for a in fields]
            assert len(g) == len(chosen)
            assert g.tags.tolist() == f.tags[chosen].tolist()
            assert g.read().waves.tobytes() == whole.waves[chosen].tobytes()
    assert not os.path.exists(str(out) + ".part")


@pytest.mark.parametrize(
    "events, error, message",
    [
        (
            np.ones(5, bool),
            ValueError,
            r"the mask must have one entry per event of .*run.vsk \(12\)",
        ),
        ([0, 12], IndexError, r"events\[1\] = 12 is out of range for the 12 events"),
        ([-13], IndexError, r"events\[0\] = -13 is out of range"),
        ([0.5], TypeError, "events must be a boolean mask or an integer array"),
        ([[1, 2]], ValueError, "events must be one-dimensional"),
    ],
)
def test_bad_event_choices(tmp_path, run, events, error, message):
    out = tmp_path / "skim.vsk"
    with vsk.open(run) as f:
        with pytest.raises(error, match=message):
            f.skim(out, events)
    assert not out.exists()


def test_a_skim_refuses_its_own_file_and_a_changed_file(run):
    with vsk.open(run) as f:
        with pytest.raises(ValueError, match="is the file being skimmed"):
            f.skim(run, [0])
        len(f)
        with open(run, "ab") as g:
            g.write(b"\0" * 20)
        with pytest.raises(OSError, match="changed after it was opened"):
            f.skim(str(run) + ".skim", [0])
    assert not os.path.exists(str(run) + ".skim")


def test_a_skim_of_a_cut_file_leaves_the_cut_event_out(tmp_path, run):
    data = run.read_bytes()
    with vsk.open(run) as f:
        last = int(f.offsets[-1])
    run.write_bytes(data[: last + 5])  # the last event cut
    out = tmp_path / "skim.vsk"
    with pytest.warns(vsk.VskTruncatedWarning):
        with vsk.open(run, truncated="drop") as f:
            assert f.skim(out, np.arange(len(f))) == 11
    assert out.read_bytes() == data[:last]


@pytest.mark.parametrize(
    "how, chosen",
    [
        (["--range", "3:7"], [3, 4, 5, 6]),
        (["--range=-2:"], [10, 11]),  # a leading minus needs the = form
        (["--events", "events.npy"], [8, 1, 1]),
        (["--events", "mask.npy"], list(range(0, 12, 4))),
    ],
)
def test_skim_on_the_command_line(tmp_path, run, capsys, how, chosen):
    from korvane.vsk.__main__ import main

    np.save(tmp_path / "events.npy", np.array([8, 1, 1]))
    np.save(tmp_path / "mask.npy", np.arange(12) % 4 == 0)
    out = tmp_path / "out.vsk"
    how = [str(tmp_path / a) if a.endswith(".npy") else a for a in how]
    assert main(["skim", str(run), str(out), *how]) == 0
    assert "%d of 12 events written" % len(chosen) in capsys.readouterr().out
    with vsk.open(run) as f, vsk.open(out) as g:
        assert g.tags.tolist() == f.tags[chosen].tolist()


@pytest.mark.parametrize(
    "how, message",
    [
        ([], "give exactly one of --events FILE.npy and --range A:B"),
        (["--range", "1:x"], "--range must be A:B of integers"),
        (["--range", "5"], "--range must be A:B"),
        (["--events", "missing.npy"], "No such file"),
    ],
)
def test_skim_command_line_errors(tmp_path, run, capsys, how, message):
    from korvane.vsk.__main__ import main

    assert main(["skim", str(run), str(tmp_path / "out.vsk"), *how]) == 1
    assert message in capsys.readouterr().err
    assert not (tmp_path / "out.vsk").exists()
