"""Warnings of korvane.vsk name the caller's line, however deep inside the
package they are raised (an index built on first need, a generator)."""

import warnings

import pytest

import korvane.vsk as vsk
from korvane.testing import vsk_bytes

EVENTS = [(1, [[(2, [5, 6, 7])]]), (2, [[(0, [1, 2])]]), (3, [[(4, [9] * 20)]])]


@pytest.fixture
def cut(tmp_path):
    """A file of three events cut inside its last one."""
    path = tmp_path / "cut.vsk"
    path.write_bytes(vsk_bytes(EVENTS, nsamples=30)[:-5])
    return path


def _tags_in_loop(path):
    tags = []
    for batch in vsk.iterate([path], step_size=1, truncated="drop"):
        tags.extend(batch.tags.tolist())
    return tags


# Each action is on one line: the warning must name that line.
ACTIONS = {
    "len after open": lambda p: len(vsk.open(p, truncated="drop")),
    "open with index": lambda p: len(vsk.open(p, truncated="drop", index=True).tags),
    "first event read": lambda p: vsk.open(p, truncated="drop")[0].tag,
    "pulses": lambda p: vsk.open(p, truncated="drop").pulses().npulses,
    "iterate one file": lambda p: len(list(vsk.iterate(p, truncated="drop"))),
    "dense batches": lambda p: len(list(vsk.open(p, truncated="drop").iterate(form="waves"))),
    "iterate in a for loop": lambda p: len(_tags_in_loop(p)),
}


@pytest.mark.parametrize("action", ACTIONS.values(), ids=ACTIONS.keys())
def test_truncated_warning_names_the_callers_line(cut, action):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        action(cut)
    [w] = [w for w in caught if issubclass(w.category, vsk.VskTruncatedWarning)]
    assert w.filename == __file__
    if action is ACTIONS["iterate in a for loop"]:
        code = _tags_in_loop.__code__
        assert w.lineno == code.co_firstlineno + 2  # the for statement
    else:
        assert w.lineno == action.__code__.co_firstlineno
    assert "dropped the incomplete last event" in str(w.message)
