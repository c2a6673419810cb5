"""VskReader: the open/closed states, iteration, closing failures, pickling, subclassing."""

import copy
import gc
import inspect
import os
import pickle
import subprocess
import sys
import textwrap
import weakref

import pytest

from korvane.brevik import VskReader
from korvane.testing import vsk_bytes, write_vsk

EVENTS = [(t, [[(t, [t + 1])]]) for t in range(4)]


@pytest.fixture
def name(tmp_path):
    path = tmp_path / "data.vsk"
    write_vsk(path, EVENTS, nsamples=8, channels=[1])
    return str(path)


def open_fds(path):
    """Descriptors of this process that refer to path."""
    fds = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink(f"/proc/self/fd/{fd}") == path:
                fds.append(int(fd))
        except OSError:
            pass
    return fds


def tags(reader):
    return [e["tag"] for e in reader]


def test_closed_after_construction(name):
    r = VskReader(name)
    assert open_fds(name) == []
    assert r.nchannels == 1 and r.pos_end == os.path.getsize(name)
    with pytest.raises(OSError, match=r"^File is closed!$"):
        r.pos_cur
    it = iter(r)  # checks run only at the first advance
    with pytest.raises(OSError, match=r"^File is closed!$"):
        next(it)
    with pytest.raises(StopIteration):
        next(it)


def test_with_block(name):
    r = VskReader(name)
    with r as entered:
        assert entered is r
        assert r.pos_cur == 0
        assert len(open_fds(name)) == 1
        it = iter(r)
        assert it is not iter(r) and iter(it) is it
        assert tags(r) == tags(r) == [0, 1, 2, 3]  # every loop starts at the first event
        assert r.pos_cur == r.pos_end
    assert open_fds(name) == []
    with pytest.raises(OSError, match=r"^File is closed!$"):
        r.pos_cur
    with r:
        assert tags(r) == [0, 1, 2, 3]


def test_stream_stands_at_the_next_event_between_events(name):
    sizes = [len(vsk_bytes(EVENTS[:i], nsamples=8, channels=[1])) for i in range(1, 5)]
    with VskReader(name) as r:
        positions = [r.pos_cur for _ in r]
    assert positions == sizes


def test_exception_in_with_block_propagates_and_closes(name):
    r = VskReader(name)
    with pytest.raises(KeyError):
        with r:
            raise KeyError("x")
    assert open_fds(name) == []


def test_exit(name):
    r = VskReader(name)
    r.__enter__()
    assert r.__exit__(exc_type=None, exc_val=None, exc_tb=None) is None
    with pytest.raises(OSError, match=r"^File is closed!$"):
        r.__exit__(None, None, None)
    for args in [(), (None,), (None, None, None, None)]:
        with pytest.raises(TypeError):
            r.__exit__(*args)


def test_entering_twice_closes_the_old_stream(name):
    r = VskReader(name)
    with r:
        r.__enter__()
        assert len(open_fds(name)) == 1
    assert open_fds(name) == []


@pytest.mark.parametrize("reenter", [False, True])
def test_iterator_whose_stream_was_closed(name, reenter):
    r = VskReader(name)
    with r:
        it = iter(r)
        assert next(it)["tag"] == 0
    if reenter:
        r.__enter__()
    with pytest.raises(OSError, match=r"^File is closed!$"):
        next(it)
    with pytest.raises(StopIteration):
        next(it)
    if reenter:
        assert tags(r) == [0, 1, 2, 3]
        r.__exit__(None, None, None)


def test_file_removed_after_construction(name, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    r = VskReader("data.vsk")
    os.remove(name)
    with pytest.raises(FileNotFoundError) as err:
        r.__enter__()
    assert str(err.value) == "No such a file: b'data.vsk'!"
    with pytest.raises(OSError, match=r"^File is closed!$"):
        r.pos_cur


def test_failed_close_in_exit_still_closes(name):
    r = VskReader(name)
    r.__enter__()
    (fd,) = open_fds(name)
    os.close(fd)
    with pytest.raises(OSError, match=r"^Fail to close a file: -1!$"):
        r.__exit__(None, None, None)
    with pytest.raises(OSError, match=r"^File is closed!$"):
        r.pos_cur
    with r:
        assert tags(r) == [0, 1, 2, 3]


def test_deallocation_closes_the_stream(name):
    r = VskReader(name)
    r.__enter__()
    assert len(open_fds(name)) == 1
    del r
    gc.collect()
    assert open_fds(name) == []


@pytest.mark.parametrize("cls", ["VskReader", "Sub", "SubWithDel"])
def test_failed_close_at_deallocation_goes_to_stderr(name, cls, tmp_path):
    script = textwrap.dedent(f"""
        import os
        from korvane.brevik import VskReader
        class Sub(VskReader):
            pass
        class SubWithDel(VskReader):
            def __del__(self):
                pass
        r = {cls}({name!r})
        r.__enter__()
        for fd in os.listdir("/proc/self/fd"):
            try:
                if os.readlink("/proc/self/fd/" + fd) == {name!r}:
                    os.close(int(fd))
            except OSError:
                pass
        del r
        print("still running")
    """)
    proc = subprocess.run(
        [sys.executable, "-c", script], cwd=tmp_path, capture_output=True, text=True, timeout=60
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "still running\n"
    assert "Exception ignored in" in proc.stderr
    assert "OSError: Fail to close a file: -1!" in proc.stderr


@pytest.mark.parametrize(
    "refuse", [pickle.dumps, copy.copy, copy.deepcopy, lambda r: r.__setstate__({})]
)
def test_pickling_and_copying_are_refused(name, refuse):
    with pytest.raises(
        TypeError, match="no default __reduce__ because its construction is non-trivial"
    ):
        refuse(VskReader(name))


def test_subclass(name):
    class Calibrated(VskReader):
        def __init__(self, filename, scale):
            super().__init__(filename)
            self.scale = scale

        def scaled(self):
            for event in self:
                yield event["tag"], event["channel1"] * self.scale

    r = Calibrated(name, 2.0)
    assert isinstance(r, VskReader) and r.channels == [1]
    assert repr(r) == f"VskReader({name})"
    with r:
        got = list(r.scaled())
    assert [t for t, _ in got] == [0, 1, 2, 3]
    assert got[3][1][3] == 8.0


def test_subclass_instance_keeping_its_iterator_is_collected(name):
    class Keeper(VskReader):
        pass

    r = Keeper(name)
    r.__enter__()
    r.it = iter(r)
    ref = weakref.ref(r)
    del r
    gc.collect()
    assert ref() is None
    assert open_fds(name) == []


def test_second_initialisation_is_refused(name):
    r = VskReader(name)
    with pytest.raises(TypeError, match="already initialized"):
        r.__init__(name)
    assert r.filename == name


def test_signatures():
    assert str(inspect.signature(VskReader)) == "(filename)"
    assert VskReader.__doc__.startswith("Deserializer of VSK format\n")
    assert list(inspect.signature(VskReader.__exit__).parameters) == [
        "self",
        "exc_type",
        "exc_val",
        "exc_tb",
    ]
    assert str(inspect.signature(VskReader.__enter__)) == "(self, /)"
