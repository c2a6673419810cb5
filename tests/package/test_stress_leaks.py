"""Every public call of both modules, its raising paths included, repeated:
neither the reference counts of the keys the modules intern nor the memory
that tracemalloc sees may grow with the number of calls.

A case runs a few times first, so that caches and free lists settle; then
the growth over many more calls must stay within a bound far below what one
object kept per call would add.
"""

import gc
import pickle
import sys
import tracemalloc

import numpy as np
import pytest

from builders import ah, combined, hit
from korvane.brevik import VskReader
from korvane.tessal import as_minsqsum, combine, filter_duphits, zip_to_hits
from korvane.testing import vsk_bytes

WARMUP = 20
CALLS = 400
BYTES_BOUND = 16 * 1024  # one 40-byte object kept per call would be 16000 bytes
REFS_BOUND = 10

KEYS = [
    sys.intern(k)
    for k in [
        "t",
        "x",
        "y",
        "as_",
        "flag",
        "comb",
        "pz",
        "px",
        "py",
        "ke",
        "tag",
        "channel0",
        "channel2",
        "zeros",
        "float64",
    ]
]

EVENT = [
    hit(1, {"p": ah(1, 0, 0, 1), "d": ah(2, 0, 0, 4)}, flag=2),
    hit(2, {"p": ah(0, 1, 0, 1)}),
    hit(3, {}, flag=7),
    hit(4, {"p": ah(0, 0, 1, 1)}),
]
PAIRS = combine(EVENT, 2)
ONE = combined(EVENT[:2], {"p,p": ah(1, 1, 0, 2), "d,p": ah(2, 1, 0, 5)}, 2)


def raising(exc, fn, *args, **kwargs):
    def call():
        try:
            fn(*args, **kwargs)
        except exc:
            return
        raise AssertionError(f"{fn.__name__} did not raise {exc.__name__}")

    return call


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    d = tmp_path_factory.mktemp("leaks")
    data = vsk_bytes([(1, [[(0, [5, 6])], []]), (2, [[], [(3, [7])]])], nsamples=8, channels=[0, 2])
    contents = {
        "good": data,
        "cut": data[:-3],
        "header": data[:30],
        "pulse": vsk_bytes([(1, [[(6, [1, 2, 3])]])], nsamples=8),
    }
    for key, content in contents.items():
        (d / f"{key}.vsk").write_bytes(content)
    names = {key: str(d / f"{key}.vsk") for key in contents}
    names["missing"] = str(d / "missing.vsk")
    return names


def read_all(name):
    with VskReader(name) as r:
        return list(r)


def properties(name):
    r = VskReader(name)
    return (
        r.filename,
        r.pos_begin,
        r.pos_end,
        r.nchannels,
        r.nsamples,
        r.sample_interval,
        r.channels,
        r.channel_info,
        repr(r),
    )


def closed_iteration(name):
    next(iter(VskReader(name)))


def pos_cur_closed(name):
    VskReader(name).pos_cur


def exit_closed(name):
    VskReader(name).__exit__(None, None, None)


def exit_bad_args(name):
    r = VskReader(name)
    with r:
        try:
            r.__exit__(None)
        except TypeError:
            pass


def iteration_error(name):
    with VskReader(name) as r:
        for _ in r:
            pass


def enter_twice(name):
    r = VskReader(name)
    r.__enter__()
    r.__enter__()  # entering again closes the old stream
    r.__exit__(None, None, None)


HIT_CASES = {
    "zip_to_hits": lambda f: zip_to_hits(np.arange(20.0), [1.0] * 20, [2.0] * 20),
    "zip_to_hits-flags": lambda f: zip_to_hits([1.0, 2.0], [1.0, 2.0], [0.0, 0.0], [3, 4]),
    "zip_to_hits-bad-element": lambda f: raising(
        TypeError, zip_to_hits, [1.0, "x"], [2.0, 2.0], [3.0, 3.0]
    )(),
    "zip_to_hits-bad-flag": lambda f: raising(
        TypeError, zip_to_hits, [1.0], [2.0], [3.0], [2**40]
    )(),
    "combine": lambda f: combine(EVENT, 2),
    "combine-white-list": lambda f: combine(EVENT, 1, {"d"}),
    "combine-r-zero": lambda f: raising(IndexError, combine, EVENT, 0)(),
    "combine-bad-r": lambda f: raising(TypeError, combine, EVENT, "1")(),
    "combine-bad-hit": lambda f: raising(TypeError, combine, EVENT + [{"t": 1.0}], 2)(),
    "as_minsqsum-one": lambda f: as_minsqsum(ONE),
    "as_minsqsum-list": lambda f: as_minsqsum(PAIRS, {"p,p"}),
    "as_minsqsum-bad": lambda f: raising(TypeError, as_minsqsum, [ONE, 5])(),
    "filter_duphits": lambda f: filter_duphits(PAIRS),
    "filter_duphits-bad": lambda f: raising(TypeError, filter_duphits, [ONE, {"comb": 1}])(),
}

READER_CASES = {
    "read-events": lambda f: read_all(f["good"]),
    "properties": lambda f: properties(f["good"]),
    "enter-twice": lambda f: enter_twice(f["good"]),
    "missing-file": lambda f: raising(FileNotFoundError, VskReader, f["missing"])(),
    "not-a-str": lambda f: raising(TypeError, VskReader, f["good"].encode())(),
    "no-argument": lambda f: raising(TypeError, VskReader)(),
    "bad-keyword": lambda f: raising(TypeError, VskReader, name=f["good"])(),
    "short-header": lambda f: raising(OSError, VskReader, f["header"])(),
    "closed-iteration": lambda f: raising(OSError, closed_iteration, f["good"])(),
    "closed-pos_cur": lambda f: raising(OSError, pos_cur_closed, f["good"])(),
    "closed-exit": lambda f: raising(OSError, exit_closed, f["good"])(),
    "exit-bad-args": lambda f: exit_bad_args(f["good"]),
    "cut-event": lambda f: raising(OSError, iteration_error, f["cut"])(),
    "pulse-out-of-range": lambda f: raising(ValueError, iteration_error, f["pulse"])(),
    "pickle": lambda f: raising(TypeError, pickle.dumps, VskReader(f["good"]))(),
    "setstate": lambda f: raising(TypeError, VskReader(f["good"]).__setstate__, {})(),
}

CASES = {**HIT_CASES, **READER_CASES}


@pytest.mark.parametrize("case", list(CASES))
def test_repeated_calls_do_not_grow(files, case):
    call = CASES[case]
    for _ in range(WARMUP):
        call(files)
    gc.collect()
    refs = [sys.getrefcount(k) for k in KEYS]
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        for _ in range(CALLS):
            call(files)
        gc.collect()
        grown = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    ref_growth = {
        k: sys.getrefcount(k) - n for k, n in zip(KEYS, refs) if sys.getrefcount(k) - n > REFS_BOUND
    }
    assert ref_growth == {}
    assert grown < BYTES_BOUND
