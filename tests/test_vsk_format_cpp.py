"""The VSK decoder's own C++ tests and a short fuzz run, built with g++ and the
address and undefined-behaviour sanitizers (skipped without a compiler)."""

import pathlib
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
SRC = ROOT / "korvane" / "src"
CPP = ROOT / "tests" / "cpp"
CXX = shutil.which("g++")

pytestmark = pytest.mark.skipif(CXX is None, reason="no C++ compiler")

FLAGS = ["-std=c++17", "-Wall", "-Wextra", "-Werror", "-g", "-O1",
         "-fsanitize=address,undefined", "-fno-sanitize-recover=all",
         f"-I{SRC}", f"-I{CPP}"]


def build(tmp_path, name, sources):
    exe = tmp_path / name
    proc = subprocess.run([CXX, *FLAGS, *map(str, sources), str(SRC / "vsk_format.cpp"),
                           "-o", str(exe)], capture_output=True, text=True, timeout=300)
    if proc.returncode != 0 and "sanitize" in proc.stderr and "cannot find" in proc.stderr:
        pytest.skip("sanitizer runtime not installed")
    assert proc.returncode == 0, proc.stderr
    return exe


def run(exe, *args):
    proc = subprocess.run([str(exe), *args], capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stdout + proc.stderr


def test_decoder(tmp_path):
    run(build(tmp_path, "test_vsk_format", [CPP / "test_vsk_format.cpp"]))


def test_decoder_fuzz(tmp_path):
    exe = build(tmp_path, "fuzz_vsk_format",
                [CPP / "fuzz_vsk_format.cpp", CPP / "fuzz_driver.cpp"])
    run(exe, "50000", "1")
