"""The hit records' own C++ test, built with g++ against the plain C++ core
(no Python) and run, once optimised and once with the address and
undefined-behaviour sanitizers; skipped without a compiler."""

import pathlib
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
SRC = ROOT / "korvane" / "src"
CXX = shutil.which("g++")

FLAGS = ["-std=c++17", "-Wall", "-Wextra", "-Werror", "-ffp-contract=off", f"-I{SRC}"]
SANITIZE = ["-O1", "-g", "-fsanitize=address,undefined", "-fno-sanitize-recover=all"]


@pytest.mark.skipif(CXX is None, reason="no C++ compiler")
@pytest.mark.parametrize("extra", [["-O2"], SANITIZE], ids=["optimised", "sanitized"])
def test_records(tmp_path, extra):
    exe = tmp_path / "test_tessal_records"
    build = subprocess.run(
        [CXX, *FLAGS, *extra, str(ROOT / "tests" / "cpp" / "test_tessal_records.cpp"),
         str(SRC / "tessal.cpp"), "-o", str(exe)],
        capture_output=True, text=True, timeout=300)
    if build.returncode != 0 and extra is SANITIZE and "cannot find" in build.stderr:
        pytest.skip("sanitizer runtime not installed")
    assert build.returncode == 0, build.stderr
    run = subprocess.run([str(exe)], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stdout + run.stderr
