"""Fixtures shared by the tests. Plain builders and shared values, which
parameter tables need at import time, are in builders.py."""

import collections
import threading

import pytest

from korvane import _vsk
from korvane.testing import write_vsk


@pytest.fixture
def vsk(tmp_path):
    """Writes a VSK file into tmp_path (arguments as for write_vsk) and
    returns its name as a str."""

    def make(events=(), name="data.vsk", **header):
        path = tmp_path / name
        write_vsk(path, events, **header)
        return str(path)

    return make


@pytest.fixture
def index_scans(monkeypatch):
    """Counts the index scans per file name: every file opened from now on
    counts one when its index scan begins (a scan runs in budgets, each a
    call of Source.scan or, decoding pulses as it goes, Source.scan_pulses)."""
    counts = collections.Counter()
    lock = threading.Lock()

    class CountingSource(_vsk.Source):
        def count(self):
            with lock:
                if not getattr(self, "counted", False):
                    self.counted = True
                    counts[self.name] += 1

        def scan(self, *args):
            self.count()
            return super().scan(*args)

        def scan_pulses(self, *args):
            self.count()
            return super().scan_pulses(*args)

    monkeypatch.setattr(_vsk, "Source", CountingSource)
    return counts
