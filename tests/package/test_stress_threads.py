"""Both modules under several threads at once.

The hit operations run without the interpreter lock, so eight threads of mixed
calls must give exactly what one thread gives. Readers of their own never see
each other; one shared reader, closed and entered again from another thread
meanwhile, gives whole events or the documented "File is closed!" and nothing
else.
"""

import itertools
import threading

import numpy as np
import pytest

from builders import ah, canon, hit
from korvane.brevik import VskReader
from korvane.tessal import as_minsqsum, combine, filter_duphits, zip_to_hits
from korvane.testing import write_vsk

THREADS = 8
TIMEOUT = 120  # seconds; only against a hang


def run_threads(targets):
    threads = [threading.Thread(target=t) for t in targets]
    for t in threads:
        t.start()
    for t in threads:
        t.join(TIMEOUT)
    assert not any(t.is_alive() for t in threads), "threads hang"


def catching(errors, fn):
    """fn, with any exception it raises appended to errors."""

    def run():
        try:
            fn()
        except BaseException as e:  # noqa: BLE001 - reported by the test
            errors.append(repr(e))

    return run


# ---- hit operations ------------------------------------------------------------


def event(n, seed):
    """n hits with two or three interpretations each, values from the seed."""
    values = itertools.count(seed)
    hits = []
    for i in range(n):
        keys = ["p", "d", "a"][: 2 + (i + seed) % 2]
        hits.append(
            hit(
                i + 0.5 * seed,
                {k: ah(*(next(values) % 7 - 3 for _ in range(4))) for k in keys},
                flag=i if i % 3 else None,
            )
        )
    return hits


EVENTS = [event(9, s) for s in range(3)]
COMBINED = [combine(e, 3) for e in EVENTS]
# Combinations that share no hit: filter_duphits keeps them all, in any visiting order.
DISJOINT = combine(EVENTS[0], 1)

CALLS = [
    lambda: zip_to_hits(np.arange(300.0), np.arange(300.0) * 2, -np.arange(300.0)),
    lambda: zip_to_hits(list(range(200)), [1.0] * 200, [2.0] * 200, list(range(200))),
    lambda: combine(EVENTS[0], 3),
    lambda: combine(EVENTS[1], 2, {"a"}),
    lambda: combine(EVENTS[2], 4, {"d", "a"}),
    lambda: as_minsqsum(COMBINED[0]),
    lambda: as_minsqsum(COMBINED[1], {"p,p,p", "d,a,p"}),
    lambda: as_minsqsum(COMBINED[2][0]),
    lambda: filter_duphits(DISJOINT),
]


def test_hit_calls_in_eight_threads_match_one_thread():
    expected = [canon(call()) for call in CALLS]
    errors, mismatches = [], []

    def work(offset):
        for round_ in range(2):
            for j in range(len(CALLS)):
                i = (j + offset + round_) % len(CALLS)  # each thread in its own order
                if canon(CALLS[i]()) != expected[i]:
                    mismatches.append(i)

    run_threads([catching(errors, lambda o=o: work(o)) for o in range(THREADS)])
    assert errors == []
    assert mismatches == []


# ---- readers ------------------------------------------------------------------

NSAMPLES = 2048
NEVENTS = 200


def pulse_of(tag):
    return tag % 50, [tag + 1] * 5


@pytest.fixture(scope="module")
def name(tmp_path_factory):
    path = tmp_path_factory.mktemp("stress") / "events.vsk"
    write_vsk(
        path,
        [(t, [[pulse_of(t)], [pulse_of(t + 1)]]) for t in range(NEVENTS)],
        nsamples=NSAMPLES,
        channels=[0, 3],
    )
    return str(path)


def is_whole(event):
    tag = event["tag"]
    if list(event) != ["tag", "channel0", "channel3"]:
        return False
    for key, t in [("channel0", tag), ("channel3", tag + 1)]:
        first, samples = pulse_of(t)
        expected = np.zeros(NSAMPLES)
        expected[first : first + len(samples)] = samples
        if not np.array_equal(event[key], expected):
            return False
    return True


def own_readers(name, errors, broken):
    def read():
        for _ in range(3):
            with VskReader(name) as r:
                events = list(r)
            if [e["tag"] for e in events] != list(range(NEVENTS)):
                errors.append("events lost or repeated")
            broken.extend(e["tag"] for e in events if not is_whole(e))

    return [read] * THREADS


def shared_reader(name, errors, broken, share_iterator):
    r = VskReader(name)
    r.__enter__()
    shared = iter(r)
    stop = threading.Event()

    def read():
        for _ in range(20):
            it = shared if share_iterator else iter(r)
            try:
                for e in it:
                    if not is_whole(e):
                        broken.append(e["tag"])
            except OSError as e:
                if str(e) != "File is closed!":
                    raise
            except ValueError as e:  # the shared iterator is busy in another thread
                if not share_iterator or str(e) != "generator already executing":
                    raise
            if share_iterator:
                return

    def reenter():
        try:
            while not stop.wait(0.001):  # a pause lets iterations get somewhere
                r.__exit__(None, None, None)
                r.__enter__()
        finally:
            r.__exit__(None, None, None)

    readers = [catching(errors, read) for _ in range(THREADS - 1)]

    def readers_then_stop():
        run_threads(readers)
        stop.set()

    return [readers_then_stop, reenter]


@pytest.mark.parametrize("scenario", ["own-readers", "shared-reader", "shared-iterator"])
def test_readers_in_threads(name, scenario):
    errors, broken = [], []
    if scenario == "own-readers":
        targets = own_readers(name, errors, broken)
    else:
        targets = shared_reader(name, errors, broken, scenario == "shared-iterator")
    run_threads([catching(errors, t) for t in targets])
    assert errors == []
    assert broken == []
