"""The include graph of the C++ sources follows the layers of the tree: every
include names a file by its path below korvane/src, a core never includes a
binder or Python, and each folder includes only the folders it builds on."""

import pathlib
import re

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SRC = ROOT / "korvane" / "src"
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)

# The exact hit module keeps its file names at the top of the tree.
TESSAL_CORE = {"tessal.hpp", "tessal.cpp"}
TESSAL_BINDER = {"tessal_caster.hpp", "tessal_binder.cpp"}

# What the files of each folder may include, besides the standard library.
ALLOWED = {
    "tessal": {"tessal"},
    "tessal/bind": {"tessal", "tessal/bind", "common/bind"},
    "common": {"common"},
    "common/bind": {"common", "common/bind"},
    "vsk": {"vsk", "edges", "common"},
    "vsk/bind": {"vsk", "vsk/bind", "edges", "edges/bind", "common", "common/bind"},
    "brevik/bind": {"brevik/bind", "vsk", "common/bind"},
    "edges": {"edges", "common"},
    "edges/bind": {"edges", "edges/bind", "common", "common/bind"},
    "hits": {"hits", "common"},
    "hits/bind": {"hits", "hits/bind", "tessal", "tessal/bind", "common", "common/bind"},
}


def folder(path):
    """The layer of a source file, as the keys of ALLOWED name it."""
    rel = path.relative_to(SRC).as_posix()
    if rel in TESSAL_CORE:
        return "tessal"
    if rel in TESSAL_BINDER:
        return "tessal/bind"
    return rel.rsplit("/", 1)[0] if "/" in rel else rel


def sources(under):
    return sorted(p for p in under.rglob("*") if p.suffix in (".hpp", ".cpp"))


def includes(path):
    return INCLUDE.findall(path.read_text())


def is_binder(layer):
    return layer.endswith("/bind")


def test_every_source_lies_in_a_known_folder():
    assert {folder(p) for p in sources(SRC)} <= set(ALLOWED)


@pytest.mark.parametrize("path", sources(SRC), ids=lambda p: p.relative_to(SRC).as_posix())
def test_includes_follow_the_layers(path):
    layer = folder(path)
    for kind, name in includes(path):
        if kind == "<":
            if not is_binder(layer):
                assert not re.match(r"(Python\.h|pybind11/|numpy/)", name), (path, name)
            continue
        target = SRC / name
        assert target.is_file(), f"{path}: includes {name}, not a path below korvane/src"
        assert folder(target) in ALLOWED[layer], f"{path} ({layer}) includes {name}"


@pytest.mark.parametrize("path", sources(ROOT / "tests" / "cpp"), ids=lambda p: p.name)
def test_cpp_tests_include_no_binder(path):
    for kind, name in includes(path):
        if kind == '"' and (SRC / name).is_file():
            assert not is_binder(folder(SRC / name)), (path, name)
        elif kind == "<":
            assert not re.match(r"(Python\.h|pybind11/)", name), (path, name)
