"""The C++ tests of the plain C++ cores (no Python), built by the project's
CMake without the extension modules and run through CTest: once optimised, once with the address and
undefined-behaviour sanitizers, and the tests that work on several threads once
more with the thread sanitizer. Skipped without CMake or a working C++ compiler."""

import os
import pathlib
import re
import shutil
import subprocess
from typing import NamedTuple

import pytest

from toolchain import NO_CXX, find_cxx

ROOT = pathlib.Path(__file__).resolve().parents[2]
CMAKE = shutil.which("cmake")
CTEST = shutil.which("ctest")
CXX = find_cxx(os.environ.get("CXX"), "c++", "g++")

TESTS = [
    "test_common_parallel",
    "test_common_column_memory",
    "test_tessal_records",
    "test_tessal_order",
    "test_vsk_format",
    "fuzz_vsk_format",
    "test_vsk_index",
    "test_vsk_write",
    "fuzz_vsk_index",
    "test_edges_core",
    "test_hits_core",
]

# The tests that decode and find edges on several threads; the others run on
# one thread only, and the thread sanitizer would have nothing to look at.
THREADED = [
    "test_common_parallel",
    "test_common_column_memory",
    "test_vsk_index",
    "test_edges_core",
    "test_hits_core",
]

# KORVANE_SANITIZE of each build.
SANITIZE = {"optimised": "OFF", "sanitized": "ON", "thread": "thread"}

# Any report of the thread sanitizer ends the test binary with a failure.
TSAN_OPTIONS = "halt_on_error=1:second_deadlock_stack=1"

pytestmark = [
    pytest.mark.skipif(CXX is None, reason=NO_CXX),
    pytest.mark.skipif(None in (CMAKE, CTEST), reason="no CMake"),
]

# A sanitizer runtime preloaded into the test session (the sanitized build of
# the extensions) must not reach binaries built with another sanitizer or none.
ENV = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}


def run(*cmd, cwd=None, timeout=600, env=None):
    return subprocess.run(
        cmd, cwd=cwd, capture_output=True, text=True, timeout=timeout, env=env or ENV
    )


def no_address_randomisation():
    """The command prefix that runs a program without address-space randomisation,
    or none where that cannot be turned off. The thread sanitizer needs its fixed
    memory layout, which randomised mappings of some kernels (many bits of mmap
    randomisation) break with "unexpected memory mapping"."""
    setarch = shutil.which("setarch")
    if setarch and run(setarch, "-R", "true").returncode == 0:
        return [setarch, "-R"]
    return []


class Build(NamedTuple):
    kind: str
    path: pathlib.Path


@pytest.fixture(scope="module", params=list(SANITIZE))
def build_dir(request, tmp_path_factory):
    build = tmp_path_factory.mktemp(f"cpp-{request.param}")
    sanitize = SANITIZE[request.param]
    configure = run(
        CMAKE,
        "-S",
        str(ROOT),
        "-B",
        str(build),
        "-DKORVANE_PYTHON=OFF",
        "-DBUILD_TESTING=ON",
        "-DKORVANE_WERROR=ON",
        f"-DKORVANE_SANITIZE={sanitize}",
        f"-DCMAKE_CXX_COMPILER={CXX}",
    )
    assert configure.returncode == 0, configure.stdout + configure.stderr
    targets = ["--target", *THREADED] if sanitize == "thread" else []
    made = run(CMAKE, "--build", str(build), "--parallel", "2", *targets)
    if made.returncode != 0 and sanitize != "OFF" and "cannot find" in made.stdout + made.stderr:
        pytest.skip("sanitizer runtime not installed")
    assert made.returncode == 0, made.stdout + made.stderr
    return Build(request.param, build)


@pytest.mark.parametrize("name", TESTS)
def test_cpp(build_dir, name):
    ctest = [CTEST, "--output-on-failure", "-R", f"^{name}$"]
    env = None
    if build_dir.kind == "thread":
        if name not in THREADED:
            pytest.skip("runs on one thread: nothing for the thread sanitizer")
        ctest = no_address_randomisation() + ctest
        env = {**ENV, "TSAN_OPTIONS": TSAN_OPTIONS}
    proc = run(*ctest, cwd=build_dir.path, env=env)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    # exactly this one test ran
    assert f": {name} " in proc.stdout and re.search(r"out of 1$", proc.stdout, re.M), proc.stdout
