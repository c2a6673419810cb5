"""A child interpreter interrupted with SIGINT in the middle of long calls.

The child prints "ready" when its calls are about to start, then, once they
ended, one line of JSON: its report, which the caller judges."""

import json
import os
import signal
import subprocess
import sys
import threading
import time
from typing import Any, Dict

import korvane


def interrupted_report(tmp_path: Any, script: str, mode: str, delay: float) -> Dict[str, Any]:
    """Runs ``script mode`` in a child, sends it SIGINT ``delay`` seconds after
    it said "ready", and returns its report; the child must exit with 0."""
    root = os.path.dirname(os.path.dirname(os.path.abspath(korvane.__file__)))
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([root] + [p for p in [env.get("PYTHONPATH")] if p])
    proc = subprocess.Popen(
        [sys.executable, "-c", script, mode],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        cwd=tmp_path,
        env=env,
    )
    # Only a guard against a hung child, never part of the verdict.
    watchdog = threading.Timer(600, proc.kill)
    watchdog.start()
    try:
        assert proc.stdout is not None and proc.stderr is not None
        assert proc.stdout.readline().strip() == "ready", proc.stderr.read()
        time.sleep(delay)  # let the first call get going
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate()
    finally:
        watchdog.cancel()
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 0, err
    report: Dict[str, Any] = json.loads(out)
    return report
