"""VskReader iterators advanced from several threads, and from code that runs
inside an advance.

Making an event's array calls the module global ``zeros``; numpy lets other
threads run there for large arrays. The hooks below put code exactly at that
point, so the interleavings that threads produce only now and then are tested
every time; the threaded tests then run the real thing.
"""

import threading

import numpy as np
import pytest

from korvane import brevik
from korvane.brevik import VskReader
from korvane.testing import write_vsk

NSAMPLES = 4096  # 32 KiB per event array: numpy lets other threads run while it allocates
NEVENTS = 300
TIMEOUT = 120  # seconds; only against a hang


def event_wave(tag):
    """The wave of event `tag`: a pulse whose samples name the tag, at a place that moves."""
    first = tag % 64
    return first, [tag % 30000 + 1] * 8 + [-(tag % 30000) - 1] * 8


@pytest.fixture(scope="module")
def name(tmp_path_factory):
    path = tmp_path_factory.mktemp("threads") / "events.vsk"
    write_vsk(
        path, [(t, [[event_wave(t)]]) for t in range(NEVENTS)], nsamples=NSAMPLES, channels=[0]
    )
    return str(path)


def assert_intact(event):
    """The event is the one its tag names, whole."""
    assert list(event) == ["tag", "channel0"]
    first, samples = event_wave(event["tag"])
    expected = np.zeros(NSAMPLES)
    expected[first : first + len(samples)] = samples
    np.testing.assert_array_equal(event["channel0"], expected)


def run_threads(targets):
    threads = [threading.Thread(target=t) for t in targets]
    for t in threads:
        t.start()
    for t in threads:
        t.join(TIMEOUT)
    assert not any(t.is_alive() for t in threads), "threads hang"


@pytest.fixture
def zeros_hook(monkeypatch):
    """Installs fn(call number) to run inside the array allocation of an advance."""

    def install(fn):
        calls = []

        def zeros(*args, **kwargs):
            calls.append(None)
            fn(len(calls))
            return np.zeros(*args, **kwargs)

        monkeypatch.setattr(brevik, "zeros", zeros)

    return install


def take_two(r, other):
    next(other)  # a new iteration starts again at the first event
    next(other)


# What code that runs while an advance makes its array does to the shared
# stream, and what the interrupted advance then gives: the event where the
# stream stands now, the end of the data, or the closed stream.
@pytest.mark.parametrize(
    "meddle, outcome",
    [
        pytest.param(
            lambda r, other: list(other), StopIteration, id="other-iterator-takes-the-rest"
        ),
        pytest.param(take_two, 2, id="other-iterator-restarts-and-takes-two"),
        pytest.param(lambda r, other: r.__exit__(None, None, None), OSError, id="reader-closed"),
        pytest.param(
            lambda r, other: (r.__exit__(None, None, None), r.__enter__()),
            OSError,
            id="reader-closed-and-reentered",
        ),
    ],
)
def test_stream_moved_or_closed_during_an_advance(name, zeros_hook, meddle, outcome):
    r = VskReader(name)
    r.__enter__()
    it, other = iter(r), iter(r)
    assert next(it)["tag"] == 0
    zeros_hook(lambda n: meddle(r, other) if n == 1 else None)  # inside the next advance of it
    if isinstance(outcome, int):
        event = next(it)
        assert event["tag"] == outcome
        assert_intact(event)
        assert [e["tag"] for e in it] == list(range(outcome + 1, NEVENTS))
    else:
        with pytest.raises(
            outcome, match=None if outcome is StopIteration else "^File is closed!$"
        ):
            next(it)
        with pytest.raises(StopIteration):  # finished, as a generator is after an error
            next(it)
    try:
        r.pos_cur
    except OSError:
        return  # closed by the meddling
    r.__exit__(None, None, None)


def test_advance_inside_an_advance_is_refused_and_harmless(name, zeros_hook):
    refused = []
    with VskReader(name) as r:
        it = iter(r)

        def at_call(n):
            if n == 1:
                with pytest.raises(ValueError, match=r"^generator already executing$"):
                    next(it)
                refused.append(n)

        zeros_hook(at_call)
        assert [e["tag"] for e in it] == list(range(NEVENTS))
    assert refused == [1]


def test_advance_from_a_thread_while_another_is_inside_is_refused(name, zeros_hook):
    inside, release = threading.Event(), threading.Event()

    def at_call(n):
        if n == 1:
            inside.set()
            assert release.wait(TIMEOUT)

    zeros_hook(at_call)
    with VskReader(name) as r:
        it = iter(r)
        got, errors = [], []

        def first():
            got.append(next(it))

        def second():
            assert inside.wait(TIMEOUT)
            try:
                next(it)
            except ValueError as e:
                errors.append(str(e))
            finally:
                release.set()

        run_threads([first, second])
        assert errors == ["generator already executing"]
        assert [e["tag"] for e in got] == [0]
        assert [e["tag"] for e in it] == list(range(1, NEVENTS))


def test_one_iterator_shared_by_eight_threads(name):
    with VskReader(name) as r:
        it = iter(r)
        events, errors = [], []

        def pull():
            while True:
                try:
                    event = next(it)
                except StopIteration:
                    return
                except ValueError as e:  # another thread is inside an advance
                    assert str(e) == "generator already executing"
                    continue
                except Exception as e:  # noqa: BLE001 - reported below
                    errors.append(repr(e))
                    return
                events.append(event)

        run_threads([pull] * 8)
    assert errors == []
    assert sorted(e["tag"] for e in events) == list(range(NEVENTS))
    for event in events:
        assert_intact(event)


def test_two_iterators_of_one_reader_in_two_threads(name):
    # They share one stream, so which events each gets is not fixed; every one
    # must be whole, and both must end at the end of the data.
    with VskReader(name) as r:
        events, errors = [], []

        def pull():
            try:
                events.extend(iter(r))
            except Exception as e:  # noqa: BLE001 - reported below
                errors.append(repr(e))

        run_threads([pull, pull])
    assert errors == []
    assert events
    for event in events:
        assert_intact(event)
