"""Fixtures shared by the tests. Plain builders and shared values, which
parameter tables need at import time, are in builders.py."""

import pytest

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
