"""The columnar engine's own C++ test, built with g++ against the plain C++
core (no Python) and the record-based operations it is checked against, run
once optimised and once with the address, undefined-behaviour and thread
sanitizers; skipped without a working compiler."""

import os
import pathlib
import subprocess

import pytest

from toolchain import NO_CXX, find_cxx

ROOT = pathlib.Path(__file__).resolve().parents[1]
SRC = ROOT / "korvane" / "src"
CXX = find_cxx("g++")

FLAGS = ["-std=c++17", "-Wall", "-Wextra", "-Werror", "-ffp-contract=off", "-pthread", f"-I{SRC}"]
SOURCES = [
    ROOT / "tests" / "cpp" / "test_hits_core.cpp",
    SRC / "hits.cpp",
    SRC / "hits_best.cpp",
    SRC / "hits_disjoint.cpp",
    SRC / "hits_sizes.cpp",
    SRC / "column_memory.cpp",
    SRC / "tessal.cpp",
]
BUILDS = {
    "optimised": ["-O2"],
    "address": ["-O1", "-g", "-fsanitize=address,undefined", "-fno-sanitize-recover=all"],
    "thread": ["-O1", "-g", "-fsanitize=thread"],
}


@pytest.mark.skipif(CXX is None, reason=NO_CXX)
@pytest.mark.parametrize("build", sorted(BUILDS))
def test_core(tmp_path, build):
    exe = tmp_path / "test_hits_core"
    made = subprocess.run(
        [CXX, *FLAGS, *BUILDS[build], *map(str, SOURCES), "-o", str(exe)],
        capture_output=True,
        text=True,
        timeout=600,
    )
    if made.returncode != 0 and build != "optimised" and "cannot find" in made.stderr:
        pytest.skip("sanitizer runtime not installed")
    assert made.returncode == 0, made.stderr
    # A sanitizer runtime preloaded into the test session (the sanitized
    # build of the extensions) must not reach a binary built with another.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    run = subprocess.run([str(exe)], capture_output=True, text=True, timeout=300, env=env)
    assert run.returncode == 0, run.stdout + run.stderr
