"""Edges at the edges of the parameters: gains that are not numbers or overflow,
delays longer than the waveform over overlapping pulses. Each gives what the
reference gives, and never more work than the samples take."""

import math

import numpy as np
import pytest

import korvane.vsk as vsk
from korvane import _reference
from korvane.edges import find
from korvane.testing import write_vsk


@pytest.fixture(scope="module")
def batch(tmp_path_factory):
    """Pulses over the whole int16 range, overlapping and touching ones among them."""
    rng = np.random.default_rng(5)
    events = []
    for e in range(60):
        pulses = []
        for _ in range(int(rng.integers(1, 5))):
            n = int(rng.integers(1, 30))
            first = int(rng.integers(0, 80 - n))
            pulses.append((first, rng.integers(-32768, 32768, n).tolist()))
        events.append((e, [pulses]))
    path = tmp_path_factory.mktemp("extremes") / "wild.vsk"
    write_vsk(path, events, nsamples=80, channels=[4], calibration=[{"gain": 1.0, "baseline": 3}])
    with vsk.open(path) as f:
        return f.pulses()


def with_gain(p, gain, baseline=3.0):
    p.calibration = {4: (gain, baseline)}
    return p


def same(got, want):
    for name in ("event", "channel", "pulse"):
        np.testing.assert_array_equal(getattr(got, name), want[name], err_msg=name)
    for name in ("time", "amplitude", "integral"):
        np.testing.assert_allclose(
            getattr(got, name), want[name], rtol=1e-9, atol=1e-9, equal_nan=True, err_msg=name
        )


@pytest.mark.parametrize("gain", [math.inf, -math.inf, math.nan, 5e-324, 1e-310, 1e300, -1e300])
@pytest.mark.parametrize(
    "params",
    [
        dict(method="fraction"),
        dict(method="fraction", threshold=-1e308),
        dict(method="threshold", threshold=1.0),
        dict(method="cfd", delay=1.5, threshold=1e-300),
    ],
)
def test_gains_out_of_the_ordinary_give_the_reference(batch, gain, params):
    p = with_gain(batch, gain)
    with np.errstate(all="ignore"):
        want = _reference.find_edges(p, **params)
    same(find(p, **params), want)


@pytest.mark.parametrize("delay", [79.0, 80.5, 2.0**30])
@pytest.mark.parametrize("method", ["cfd", "threshold"])
def test_delays_beyond_the_waveform_give_the_reference(batch, delay, method):
    p = with_gain(batch, 0.5)
    params = dict(method=method, delay=delay, threshold=100.0, fraction=0.5)
    same(find(p, **params), _reference.find_edges(p, **params))
