"""The C++ tests of the plain C++ cores (no Python), built by CMake from
tests/cpp and run through CTest: once optimised, once with the address and
undefined-behaviour sanitizers. Skipped without CMake or a C++ compiler."""

import os
import pathlib
import re
import shutil
import subprocess

import pytest

CPP = pathlib.Path(__file__).resolve().parent / "cpp"
CMAKE = shutil.which("cmake")
CTEST = shutil.which("ctest")
CXX = os.environ.get("CXX") or shutil.which("c++") or shutil.which("g++")

TESTS = [
    "test_tessal_records",
    "test_tessal_order",
    "test_vsk_format",
    "fuzz_vsk_format",
    "test_vsk_index",
    "test_edges_core",
]

pytestmark = pytest.mark.skipif(None in (CMAKE, CTEST, CXX), reason="no CMake or C++ compiler")


def run(*cmd, cwd=None, timeout=600):
    return subprocess.run(cmd, cwd=cwd, capture_output=True, text=True, timeout=timeout)


@pytest.fixture(scope="module", params=["optimised", "sanitized"])
def build_dir(request, tmp_path_factory):
    build = tmp_path_factory.mktemp(f"cpp-{request.param}")
    sanitize = "ON" if request.param == "sanitized" else "OFF"
    configure = run(
        CMAKE,
        "-S",
        str(CPP),
        "-B",
        str(build),
        f"-DKORVANE_SANITIZE={sanitize}",
        f"-DCMAKE_CXX_COMPILER={CXX}",
    )
    assert configure.returncode == 0, configure.stdout + configure.stderr
    made = run(CMAKE, "--build", str(build), "--parallel", "2")
    if made.returncode != 0 and sanitize == "ON" and "cannot find" in made.stdout + made.stderr:
        pytest.skip("sanitizer runtime not installed")
    assert made.returncode == 0, made.stdout + made.stderr
    return build


@pytest.mark.parametrize("name", TESTS)
def test_cpp(build_dir, name):
    proc = run(CTEST, "--output-on-failure", "-R", f"^{name}$", cwd=build_dir)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    # exactly this one test ran
    assert f": {name} " in proc.stdout and re.search(r"out of 1$", proc.stdout, re.M), proc.stdout
