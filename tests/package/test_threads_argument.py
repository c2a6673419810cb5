"""One rule for the arguments every module takes alike, refused with the same
words everywhere: threads= (None is automatic, an int of at least 1 is taken,
capped), channel choices, counts and event bounds, positions among the rows of
a table, and file paths."""

import numpy as np
import pytest

from korvane import edges, hits, vsk
from korvane.testing import write_vsk


@pytest.fixture(scope="module")
def faces(tmp_path_factory):
    path = tmp_path_factory.mktemp("threads") / "run.vsk"
    write_vsk(path, [(t, [[(2, [0, 40, 90, 30, 0])]]) for t in range(6)], nsamples=16, channels=[0])
    f = vsk.open(path)
    h = hits.Hits(
        [0, 3],
        np.arange(3.0),
        np.zeros(3),
        np.zeros(3),
        np.ones((3, 1, 4)),
        np.ones((3, 1), bool),
        ("p",),
    )
    calls = {
        "hits.best": lambda t: hits.best(h, 2, threads=t),
        "hits.disjoint": lambda t: hits.disjoint(hits.best(h, 2), 1, threads=t),
        "VskFile.read": lambda t: f.read(threads=t),
        "VskFile.edges": lambda t: f.edges(method="fraction", threads=t),
        "edges.find": lambda t: edges.find(f.pulses(), method="fraction", threads=t),
    }
    try:
        import korvane.dask as kd

        calls["dask.select"] = lambda t: kd.select([path], len, 2, 3, threads=t)
    except ImportError:  # dask is optional
        pass
    yield calls
    f.close()


NAMES = ["hits.best", "hits.disjoint", "VskFile.read", "VskFile.edges", "edges.find", "dask.select"]


@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize(
    "threads, error, message",
    [
        (True, TypeError, "threads must be None or an int, not bool"),
        (2.0, TypeError, "threads must be None or an int, not float"),
        ("2", TypeError, "threads must be None or an int, not str"),
        (0, ValueError, "threads must be None or at least 1, not 0"),
        (-3, ValueError, "threads must be None or at least 1, not -3"),
    ],
)
def test_the_same_refusal_everywhere(faces, name, threads, error, message):
    if name not in faces:
        pytest.skip("dask is not installed")
    with pytest.raises(error, match=message):
        faces[name](threads)


@pytest.mark.parametrize("name", NAMES[:-1])
def test_none_one_and_many_give_the_same_result(faces, name):
    results = [faces[name](t) for t in (None, 1, np.int64(3), 10**9)]
    for r in results[1:]:
        assert type(r) is type(results[0])
        for field in ("members", "waves", "time", "event"):
            if hasattr(r, field):
                assert np.array_equal(getattr(r, field), getattr(results[0], field))
        if isinstance(r, np.ndarray):
            assert np.array_equal(r, results[0])


@pytest.fixture(scope="module")
def run(tmp_path_factory):
    """A file of six events on channels 0 and 1, open, with its pulses and
    edges, and a table of hits of three rows."""
    path = tmp_path_factory.mktemp("args") / "run.vsk"
    pulse = [(2, [0, 40, 90, 30, 0])]
    write_vsk(path, [(t, [pulse, pulse]) for t in range(6)], nsamples=16, channels=[0, 1])
    f = vsk.open(path)
    h = hits.Hits(
        [0, 3],
        np.arange(3.0),
        np.zeros(3),
        np.zeros(3),
        np.ones((3, 1, 4)),
        np.ones((3, 1), bool),
        ("p",),
    )
    yield path, f, f.edges(method="fraction"), hits.best(h, 2)
    f.close()


def _dask():
    try:
        import korvane.dask as kd
    except ImportError:  # dask is optional
        pytest.skip("dask is not installed")
    return kd


CHANNEL_CALLS = {
    "VskFile.read": lambda run, c: run[1].read(channels=c),
    "VskFile.pulses": lambda run, c: run[1].pulses(channels=c),
    "VskFile.edges": lambda run, c: run[1].edges(method="fraction", channels=c),
    "VskFile.iterate": lambda run, c: next(run[1].iterate(2, channels=c)),
    "vsk.iterate": lambda run, c: next(vsk.iterate([run[0]], 2, channels=c)),
    "edges.find": lambda run, c: edges.find(run[1].pulses(), method="fraction", channels=c),
    "dask.read_pulses": lambda run, c: _dask().read_pulses([run[0]], 2, channels=c),
}
# The calls that check the channels against the file's at once (Dask checks
# the files' channels when it lays out the run, in words of its own).
NOW = [name for name in CHANNEL_CALLS if not name.startswith("dask.")]
TYPE_WORDS = "channels must be None, a channel number or a sequence of them, not "


CHANNEL_CASES = [
    ("1", list(CHANNEL_CALLS), TypeError, TYPE_WORDS + "str"),
    (b"0", list(CHANNEL_CALLS), TypeError, TYPE_WORDS + "bytes"),
    (True, list(CHANNEL_CALLS), TypeError, TYPE_WORDS + "bool"),
    ([0, True], list(CHANNEL_CALLS), TypeError, TYPE_WORDS + "list"),
    ([0, 1.0], list(CHANNEL_CALLS), TypeError, TYPE_WORDS + "list"),
    (1.0, list(CHANNEL_CALLS), TypeError, TYPE_WORDS + "float"),
    ([7], NOW, ValueError, r"channels: 7 is not a used channel of .* \(used: \[0, 1\]\)"),
    ([1, 0, 1], NOW, ValueError, "channels: channel 1 is asked for twice"),
]


@pytest.mark.parametrize(
    "name, channels, error, message",
    [(name, c, e, m) for c, names, e, m in CHANNEL_CASES for name in names],
)
def test_channels_are_refused_alike(run, name, channels, error, message):
    with pytest.raises(error, match=message):
        CHANNEL_CALLS[name](run, channels)


@pytest.mark.parametrize("name", NOW)
def test_channels_as_one_number_or_numpy_ints(run, name):
    one = CHANNEL_CALLS[name](run, 1)
    numpy_ints = CHANNEL_CALLS[name](run, np.array([1], np.int16))
    assert list(one.channels) == list(numpy_ints.channels) == [1]


COUNT_CALLS = {
    "VskFile.iterate": lambda run, n: next(run[1].iterate(n)),
    "vsk.iterate": lambda run, n: next(vsk.iterate([run[0]], n)),
    "dask.partitions": lambda run, n: _dask().partitions([run[0]], n),
    "dask.select": lambda run, n: _dask().select([run[0]], len, 2, n),
}


@pytest.mark.parametrize("name", list(COUNT_CALLS))
@pytest.mark.parametrize(
    "step, error, message",
    [
        (0, ValueError, "step_size must be at least 1, not 0"),
        (-2, ValueError, "step_size must be at least 1, not -2"),
        (True, TypeError, "step_size must be an int, not bool"),
        (2.0, TypeError, "step_size must be an int, not float"),
        ("2", TypeError, "step_size must be an int, not str"),
    ],
)
def test_step_sizes_are_refused_alike(run, name, step, error, message):
    with pytest.raises(error, match=message):
        COUNT_CALLS[name](run, step)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda f: f.read(True), "start must be an int, not bool"),
        (lambda f: f.pulses(0, 2.0), "stop must be an int, not float"),
        (lambda f: f.edges(np.float32(1), method="fraction"), "start must be an int, not float32"),
        (lambda f: f[False], "event index must be an int, not bool"),
    ],
)
def test_event_bounds_are_ints_not_bools(run, call, message):
    with pytest.raises(TypeError, match=message):
        call(run[1])


# Positions among the rows of a table: a hit table's rows, a batch's edges and
# a file's events (for a skim), each named as the argument it came in.
ROW_CALLS = {
    "Best rows": (lambda run, rows: run[3][rows], "rows", "3 rows"),
    "Edges rows": (lambda run, rows: run[2][rows], "rows", "12 edges"),
    "VskFile.skim": (
        lambda run, rows: run[1].skim(run[0].with_name("skim.vsk"), rows),
        "events",
        "the 6 events of .*run.vsk",
    ),
}


ROW_CASES = [
    (np.array([0, 99]), IndexError, "{name}\\[1\\] = 99 is out of range for {of}"),
    (np.array([-1, 0, -100]), IndexError, "{name}\\[2\\] = -100 is out of range for {of}"),
    (np.array([2**63 - 1], np.uint64), IndexError, "{name}\\[0\\] = 9223372036854775807"),
]


@pytest.mark.parametrize("name", list(ROW_CALLS))
@pytest.mark.parametrize("rows, error, words", ROW_CASES)
def test_row_positions_out_of_range_are_refused_alike(run, name, rows, error, words):
    call, arg, of = ROW_CALLS[name]
    assert len(run[2]) == 12 and len(run[3]) == 3
    with pytest.raises(error, match=words.format(name=arg, of=of)):
        call(run, rows)


# Edges take an index array of any shape as its flat positions.
@pytest.mark.parametrize("name", ["Best rows", "VskFile.skim"])
def test_row_positions_of_two_dimensions_are_refused_alike(run, name):
    call, arg, _ = ROW_CALLS[name]
    with pytest.raises(ValueError, match=arg + r" must be one-dimensional, got shape \(1, 2\)"):
        call(run, np.zeros((1, 2), int))


def test_row_positions_from_the_end_take_the_same_rows(run):
    _, _, e, b = run
    assert np.array_equal(e[np.array([-12, 5, -1])].time, e.time[[0, 5, 11]])
    assert np.array_equal(b[np.array([-3, 1, -1])].members, b.members[[0, 1, 2]])


PATH_CALLS = {
    "vsk.open": lambda run, p: vsk.open(p),
    "VskFile.skim": lambda run, p: run[1].skim(p, [0]),
}
PATHS_CALLS = {
    "vsk.iterate": lambda run, ps: next(vsk.iterate(ps, 2)),
    "dask.partitions": lambda run, ps: _dask().partitions(ps, 2),
    "dask.read_pulses": lambda run, ps: _dask().read_pulses(ps, 2),
}


@pytest.mark.parametrize("name", list(PATH_CALLS))
@pytest.mark.parametrize("path", [3, None, ["run.vsk"]])
def test_a_path_of_another_type_is_refused_alike(run, name, path):
    with pytest.raises(
        TypeError, match="path must be a str or os.PathLike, not " + type(path).__name__
    ):
        PATH_CALLS[name](run, path)


@pytest.mark.parametrize("name", list(PATHS_CALLS))
@pytest.mark.parametrize(
    "paths, message",
    [
        (lambda path: [path, 3], "paths\\[1\\] must be a str or os.PathLike, not int"),
        (lambda path: (str(path), None), "paths\\[1\\] must be a str or os.PathLike, not NoneType"),
        (lambda path: 3, "paths must be a str, an os.PathLike or a sequence of them, not int"),
        (
            lambda path: bytes(path),
            "paths must be a str, an os.PathLike or a sequence of them, not bytes",
        ),
    ],
)
def test_paths_are_refused_alike(run, name, paths, message):
    with pytest.raises(TypeError, match=message):
        PATHS_CALLS[name](run, paths(run[0]))
