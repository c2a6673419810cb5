"""The Python face of korvane.vsk: random access, ranges, batches, many files,
progress, argument errors, concurrency, signatures, and the command line."""

import inspect
import os
import pathlib
import subprocess
import sys
import threading

import numpy as np
import pytest

import korvane.vsk as vsk
from korvane.testing import write_vsk
from korvane.vsk.__main__ import main as cli_main

NSAMPLES = 50
CHANNELS = [1, 3, 4]


def _events(n, seed=3):
    rng = np.random.default_rng(seed)
    out = []
    for tag in range(n):
        sections = []
        for _ in CHANNELS:
            pulses = []
            for _ in range(int(rng.integers(0, 3))):
                length = int(rng.integers(1, 10))
                pulses.append(
                    (
                        int(rng.integers(0, NSAMPLES - length)),
                        rng.integers(-500, 500, length).tolist(),
                    )
                )
            sections.append(pulses)
        out.append((1000 + tag, sections))
    return out


@pytest.fixture
def run(tmp_path):
    """A 25-event file, with pathlib names."""
    path = tmp_path / "run042.vsk"
    write_vsk(
        path,
        _events(25),
        nsamples=NSAMPLES,
        channels=CHANNELS,
        calibration=[{"gain": 0.5, "baseline": 3}, {"gain": 2.0}, {"baseline": -1}],
    )
    return path


def test_random_access_and_slices(run):
    with vsk.open(run) as f:
        whole = f.read().waves
        assert len(f) == 25
        for i in (0, 7, 24, -1, -25):
            ev = f[i]
            assert ev.index == i % 25 and ev.tag == 1000 + i % 25
            assert ev.waves.tobytes() == whole[i].tobytes()
        for key in (slice(3, 9), slice(-4, None), slice(None, 2), slice(20, 99), slice(9, 3)):
            batch = f[key]
            a, b, _ = key.indices(25)
            assert batch.entry_start == a and len(batch) == max(0, b - a)
            assert batch.waves.tobytes() == whole[key].tobytes()
            assert batch.tags.tolist() == list(range(1000 + a, 1000 + max(a, b)))
            assert batch.file == str(run)
        assert f.read(start=-5, stop=-2).waves.tobytes() == whole[-5:-2].tobytes()


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda f: f[25], IndexError, "event index 25 out of range for the 25 events of"),
        (lambda f: f[-26], IndexError, "event index -26 out of range"),
        (lambda f: f["a"], TypeError, "event index must be an int"),
        (lambda f: f[::2], ValueError, "event slices take no step"),
        (lambda f: f.read(1.5), TypeError, "start must be an int"),
        (lambda f: f.read(channels=[2]), ValueError, "channels: 2 is not a used channel"),
        (lambda f: f.read(channels=[3, 3]), ValueError, "channel 3 is asked for twice"),
        (lambda f: f.read(channels="1"), TypeError, "channels must be None, a channel number or a"),
        (lambda f: f.read(dtype="int16"), ValueError, "dtype must be 'float64' or 'float32'"),
        (lambda f: f.pulses(threads=0), ValueError, "threads must be None or at least 1"),
        (
            lambda f: f.iterate(form="dense"),
            ValueError,
            "form must be 'pulses', 'waves' or 'edges'",
        ),
        (lambda f: f.iterate(step_size=0), ValueError, "step_size must be at least 1"),
        (
            lambda f: f.build_index(progress=5),
            TypeError,
            "progress must be None, a bool or a callable",
        ),
    ],
)
def test_argument_errors(run, call, error, message):
    with vsk.open(run) as f:
        with pytest.raises(error, match=message.replace("[", r"\[")):
            call(f)


@pytest.mark.parametrize(
    "call",
    [
        lambda f: f.read(20, 26),
        lambda f: f.pulses(0, 99),
        lambda f: f.pulses(30),
        lambda f: f.pulses(26, 40),
        lambda f: f.edges(stop=26),
        lambda f: f.read(26),
        lambda f: f.pulses(-26),
        lambda f: list(f.iterate(stop=30)),
    ],
)
def test_an_explicit_range_past_the_events_is_refused(run, call):
    # A range that names events the file does not hold is an error, not a
    # shorter batch; slices keep slice rules (see the test above).
    with vsk.open(run) as f:
        with pytest.raises(IndexError, match=r"out of range for the 25 events of .*\.vsk"):
            call(f)
        # the bounds themselves are in range
        assert len(f.read(0, 25)) == 25 and f.pulses(-25).entry_start == 0


@pytest.mark.parametrize(
    "call, column",
    [
        (lambda f: f.read(2, 9), "waves"),
        (lambda f: f[3:7], "waves"),
        (lambda f: f.read(0, 5, channels=[4], dtype="float32"), "waves"),
        (lambda f: f.pulses(1, 8, threads=4), "samples"),
        (lambda f: f.pulses(0, 25, threads=4), "first"),
        (lambda f: f.edges(0, 6, method="fraction"), "time"),
        (lambda f: list(f.iterate(step_size=3, stop=10))[-1], "samples"),
    ],
)
def test_the_first_events_are_read_without_indexing_the_rest(tmp_path, call, column):
    # The same 25 events, then an event whose pulse lies outside its
    # waveform: reading the first events never comes to it, counting them does.
    events = _events(25)
    good, bad = tmp_path / "good.vsk", tmp_path / "bad.vsk"
    header = dict(nsamples=NSAMPLES, channels=CHANNELS)
    write_vsk(good, events, **header)
    write_vsk(bad, events + [(9999, [[(NSAMPLES - 2, [1, 2, 3])], [], []])], **header)
    with vsk.open(good, index=True) as f:
        expected = call(f)
    with vsk.open(bad) as f:
        got = call(f)
        assert getattr(got, column).tobytes() == getattr(expected, column).tobytes()
        assert got.tags.tobytes() == expected.tags.tobytes()
        assert (got.entry_start, len(got)) == (expected.entry_start, len(expected))
        with pytest.raises(ValueError, match=r"event 25 at byte .*outside 50 samples"):
            len(f)
        # What was read stays readable.
        assert getattr(call(f), column).tobytes() == getattr(expected, column).tobytes()


def test_more_threads_than_worth_starting_give_the_same_result(run):
    with vsk.open(run) as f:
        assert f.read(threads=2**70).waves.tobytes() == f.read(threads=1).waves.tobytes()
        assert f.pulses(threads=2**32).samples.tobytes() == f.pulses(threads=1).samples.tobytes()


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        (dict(truncated="ignore"), ValueError, "truncated must be 'raise' or 'drop'"),
        (dict(max_event_bytes="big"), TypeError, "max_event_bytes must be an int"),
    ],
)
def test_open_argument_errors(run, kwargs, error, message):
    with pytest.raises(error, match=message):
        vsk.open(run, **kwargs)
    with pytest.raises(TypeError, match="path must be a str or os.PathLike, not int"):
        vsk.open(3)


def test_pulses_columns_and_channel_choice(run):
    with vsk.open(run) as f:
        p = f.pulses(5, 12)
        assert (p.entry_start, p.entry_stop, p.channels) == (5, 12, CHANNELS)
        assert p.event.dtype == np.int64 and p.samples.dtype == np.int16
        assert np.all((p.event >= 5) & (p.event < 12)) and np.all(np.diff(p.event) >= 0)
        assert p.offset.tolist() == (np.cumsum(p.length) - p.length).tolist()
        assert p.to_waves().tobytes() == f.read(5, 12).waves.tobytes()
        # Selecting channels keeps the rows in file order and the output rows ascending.
        sub = f.pulses(5, 12, channels=[4, 1])
        assert sub.channels == [1, 4]
        assert sub.to_waves().tobytes() == f.read(5, 12, channels=[1, 4]).waves.tobytes()
        one = f.pulses(channels=3)
        assert set(one.channel.tolist()) == {3}


def test_iterate_batches_cover_the_range(run):
    with vsk.open(run) as f:
        assert f.default_step_size("waves") == (2 << 20) // (3 * NSAMPLES * 8)
        assert f.default_step_size("waves", channels=[1], dtype="float32") == (2 << 20) // (
            NSAMPLES * 4
        )
        batches = list(f.iterate(step_size=4, form="pulses", start=3, stop=-3))
        assert [(b.entry_start, b.entry_stop) for b in batches] == [
            (3, 7),
            (7, 11),
            (11, 15),
            (15, 19),
            (19, 22),
        ]
        assert np.concatenate([b.event for b in batches]).tolist() == f.pulses(3, 22).event.tolist()


def test_many_files_numbering(tmp_path):
    sizes = [4, 0, 7, 1]
    paths = []
    for i, n in enumerate(sizes):
        paths.append(tmp_path / ("part%d.vsk" % i))
        write_vsk(paths[-1], _events(n, seed=i), nsamples=NSAMPLES, channels=CHANNELS)
    seen = []
    for form in ("pulses", "waves"):
        batches = list(vsk.iterate(paths, step_size=3, form=form))
        expect = [(str(p), a, min(a + 3, n)) for p, n in zip(paths, sizes) for a in range(0, n, 3)]
        assert [(b.file, b.entry_start, b.entry_stop) for b in batches] == expect
        starts = np.cumsum([0] + sizes)[:-1]
        offsets = {str(p): int(s) for p, s in zip(paths, starts)}
        assert [b.global_start for b in batches] == [
            offsets[b.file] + b.entry_start for b in batches
        ]
        seen.append([b.tags.tolist() for b in batches])
        if form == "pulses":
            for b in batches:
                with vsk.open(b.file) as f:
                    own = f.pulses(b.entry_start, b.entry_stop)
                assert (b.event - b.global_start).tolist() == (own.event - b.entry_start).tolist()
    assert seen[0] == seen[1]
    # One path on its own is one file, not a sequence of characters.
    assert [b.entry_start for b in vsk.iterate(str(paths[0]), step_size=2)] == [0, 2]


def test_progress_callbacks(run, tmp_path):
    calls = []
    f = vsk.open(run, index=True, progress=lambda done, total: calls.append((done, total)))
    total = os.path.getsize(run) - f.header.pos_begin
    assert calls and calls[-1] == (total, total)
    events = []
    list(f.iterate(step_size=10, progress=lambda done, total: events.append((done, total))))
    assert events == [(10, 25), (20, 25), (25, 25)]
    many = []
    list(vsk.iterate([run, run], step_size=20, progress=lambda d, t: many.append(d)))
    assert many == [20, 25, 45, 50]
    f.close()


def test_progress_of_several_files_has_the_events_of_the_files_opened(run, tmp_path):
    empty, short = tmp_path / "empty.vsk", tmp_path / "short.vsk"
    write_vsk(empty, [], nsamples=NSAMPLES, channels=CHANNELS)
    write_vsk(short, _events(7), nsamples=NSAMPLES, channels=CHANNELS)
    calls = []
    batches = vsk.iterate([run, empty, short], step_size=10, progress=lambda *a: calls.append(a))
    assert calls == []  # nothing is opened before the first batch is asked for
    assert sum(len(b) for b in batches) == 32
    assert calls == [(10, 25), (20, 25), (25, 25), (32, 32)]


def test_a_progress_callback_that_asks_for_the_events_is_refused(run):
    f = vsk.open(run)
    refused = []

    def progress(done, total):
        with pytest.raises(RuntimeError, match="the event index is being built"):
            len(f)
        refused.append(done)

    # In a thread of its own, so that a deadlock fails the test instead of hanging it.
    build = threading.Thread(target=f.build_index, kwargs=dict(progress=progress), daemon=True)
    build.start()
    build.join(120)
    assert not build.is_alive() and refused
    assert len(f) == 25 and f[24].tag == f.tags[24]
    f.close()


def test_tqdm_bar(run):
    pytest.importorskip("tqdm")
    with vsk.open(run, index=True, progress=True) as f:
        assert len(list(f.iterate(step_size=5, progress=True))) == 5


def test_close_and_context(run):
    with vsk.open(run) as f:
        assert not f.closed
    assert f.closed
    with pytest.raises(ValueError, match="I/O operation on a closed file"):
        f.pulses()
    assert "closed" in repr(f)


def test_callers_objects_unchanged(run):
    chosen = [4, 1]
    with vsk.open(run) as f:
        f.read(channels=chosen)
        f.pulses(channels=chosen)
        assert chosen == [4, 1]
        with pytest.raises(ValueError):
            f.tags[0] = 5


def test_several_threads_and_files_at_once(run, tmp_path):
    other = tmp_path / "other.vsk"
    write_vsk(other, _events(40, seed=9), nsamples=NSAMPLES, channels=CHANNELS)
    files = [vsk.open(run), vsk.open(other)]
    expected = [f.read().waves.tobytes() for f in files]
    errors = []

    def work(f, want):
        try:
            for _ in range(20):
                assert f.read(threads=2).waves.tobytes() == want
                assert f.pulses().to_waves().tobytes() == want
        except Exception as exc:  # reported below
            errors.append(exc)

    # Fresh handles, so that the index is built while the threads race for it.
    fresh = [vsk.open(run), vsk.open(other)]
    threads = [
        threading.Thread(target=work, args=(f, want))
        for f, want in zip(fresh + files, expected + expected)
    ]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


def test_one_file_shared_by_threads_is_scanned_once_and_reads_alike(run, index_scans):
    with vsk.open(run) as alone:
        want = alone.read().waves.tobytes()
        first = alone.read(0, 7).waves.tobytes()
    assert index_scans == {str(run): 1}
    shared = vsk.open(run)
    start = threading.Barrier(6)
    errors = []

    def work():
        try:
            start.wait(60)  # all at once, racing for the index
            for _ in range(10):
                assert shared.read(threads=2).waves.tobytes() == want
                assert shared.pulses().to_waves().tobytes() == want
        except Exception as exc:  # reported below
            errors.append(exc)

    def first_events():
        # From the index as far as it has come, while another thread extends it.
        try:
            start.wait(60)
            for _ in range(10):
                assert shared.read(0, 7, threads=2).waves.tobytes() == first
                assert shared.pulses(0, 7, threads=3).to_waves().tobytes() == first
        except Exception as exc:  # reported below
            errors.append(exc)

    threads = [threading.Thread(target=work) for _ in range(4)]
    threads += [threading.Thread(target=first_events) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert errors == [] and not any(t.is_alive() for t in threads)
    assert index_scans == {str(run): 2}  # one more open file, one more scan
    shared.close()


@pytest.mark.parametrize(
    "name",
    [
        "open",
        "iterate",
        "VskFile.read",
        "VskFile.pulses",
        "VskFile.iterate",
        "VskFile.build_index",
        "Pulses.to_waves",
        "VskFile.default_step_size",
    ],
)
def test_signatures_and_docstrings(name):
    obj = vsk
    for part in name.split("."):
        obj = getattr(obj, part)
    assert inspect.signature(obj).parameters is not None
    assert obj.__doc__ and obj.__doc__.strip()
    if name in ("open", "iterate", "VskFile.read", "VskFile.pulses", "VskFile.iterate"):
        assert "Example" in obj.__doc__


def _cli(*args):
    root = pathlib.Path(vsk.__file__).resolve().parents[2]
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(root)] + [p for p in [env.get("PYTHONPATH")] if p])
    return subprocess.run(
        [sys.executable, "-m", "korvane.vsk", "info", *map(str, args)],
        capture_output=True,
        text=True,
        timeout=120,
        env=env,
        cwd=root.parent,
    )


def test_command_line(run, tmp_path):
    good = _cli(run)
    assert good.returncode == 0, good.stderr
    for text in (
        str(run),
        "events:           25",
        "samples:          50 per waveform",
        "3 used: [1, 3, 4]",
        "channel 1   gain 0.5, baseline 3",
        "file size:        %s bytes" % format(os.path.getsize(run), ","),
    ):
        assert text in good.stdout
    bad = tmp_path / "notes.txt"
    bad.write_text("these are not waveforms\n" * 10)
    out = _cli(run, bad)
    assert out.returncode == 1
    assert "events:           25" in out.stdout and str(bad) not in out.stdout
    assert out.stderr.startswith("error: %s: not a VSK file" % bad)


@pytest.mark.parametrize(
    "interval, text",
    [
        (1e-9, "1 ns (1 GS/s)"),
        (5e-10, "500 ps (2 GS/s)"),
        (2.5e-6, "2.5 µs (400 kS/s)"),
        (9.999999e-10, "1 ns (1 GS/s)"),  # rounds up into the larger unit
        (9.99999e-10, "999.999 ps (1 GS/s)"),
        (3.0, "3 s (0.333333 S/s)"),
    ],
)
def test_command_line_sample_interval_with_a_unit(vsk, capsys, interval, text):
    path = vsk([(1, [[(0, [1])]])], sample_interval=interval)
    assert cli_main(["info", path]) == 0
    assert "  sample interval:  %s\n" % text in capsys.readouterr().out


def test_command_line_truncated(run, tmp_path, capsys):
    cut = tmp_path / "cut.vsk"
    cut.write_bytes(run.read_bytes()[:-2])
    assert cli_main(["info", str(cut)]) == 1
    out, err = capsys.readouterr()
    assert out == "" and err.startswith("error: %s: event 24 at byte" % cut)
    assert cli_main(["info", "--truncated", "drop", str(cut), str(run)]) == 0
    out, err = capsys.readouterr()
    assert out.count("events:           24\n") == 1 and out.count("events:           25\n") == 1
    assert err.startswith("warning: %s: dropped the incomplete last event" % cut)
    assert err.count("\n") == 1
    with pytest.raises(SystemExit):
        cli_main(["info", "--truncated", "ignore", str(run)])
    assert "invalid choice: 'ignore'" in capsys.readouterr().err


def test_type_stubs_match_the_modules(tmp_path):
    pytest.importorskip("mypy")
    # Outside the checkout, so that the installed package (with its built
    # extension) is the one checked.
    out = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "korvane._vsk", "korvane.vsk"],
        capture_output=True,
        text=True,
        timeout=600,
        cwd=tmp_path,
    )
    assert out.returncode == 0, out.stdout + out.stderr
