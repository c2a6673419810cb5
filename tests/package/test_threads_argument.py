"""One rule for threads= in every module: None is automatic, an int of at
least 1 is taken (capped), anything else is refused with the same words."""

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
