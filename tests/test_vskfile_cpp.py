"""The indexed VSK core's own C++ tests, built with g++ and the address and
undefined-behaviour sanitizers (skipped without a compiler)."""

import pathlib
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
SRC = ROOT / "korvane" / "src"
CPP = ROOT / "tests" / "cpp"
CXX = shutil.which("g++")

pytestmark = pytest.mark.skipif(CXX is None, reason="no C++ compiler")

FLAGS = ["-std=c++17", "-Wall", "-Wextra", "-Werror", "-g", "-O1", "-pthread",
         "-fsanitize=address,undefined", "-fno-sanitize-recover=all",
         f"-I{SRC}", f"-I{CPP}"]


def test_index_core(tmp_path):
    exe = tmp_path / "test_vsk_index"
    sources = [CPP / "test_vsk_index.cpp", SRC / "vsk_index.cpp", SRC / "vsk_batch.cpp",
               SRC / "vsk_format.cpp"]
    proc = subprocess.run([CXX, *FLAGS, *map(str, sources), "-o", str(exe)],
                          capture_output=True, text=True, timeout=600)
    if proc.returncode != 0 and "sanitize" in proc.stderr and "cannot find" in proc.stderr:
        pytest.skip("sanitizer runtime not installed")
    assert proc.returncode == 0, proc.stderr
    run = subprocess.run([str(exe)], capture_output=True, text=True, timeout=300, cwd=tmp_path)
    assert run.returncode == 0, run.stdout + run.stderr
