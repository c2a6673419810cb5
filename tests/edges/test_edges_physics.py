"""The discriminators on Gaussian pulses as the detector gives them: the
constant-fraction time does not walk with the height where a fixed threshold
does and holds to a tenth of a sample under noise; dead time, threshold and
polarity do what they say."""

import math

import numpy as np
import pytest

import korvane.vsk
from korvane.edges import METHODS

SIGMA = 2.0  # pulse width, samples
BASELINE, GAIN = 100, 0.5  # ADC counts, calibrated units per count
NSAMPLES = 400
FRACTION = 0.3
DELAY = 3  # near the pulse's 10-90 % rise time, 1.7 sigma
# A Gaussian meets FRACTION of itself delayed by DELAY, v(t - D) = f v(t), at
# t - peak = D / 2 + sigma**2 ln(f) / D.
CF_OFFSET = DELAY / 2 + SIGMA**2 * math.log(FRACTION) / DELAY
CFD = dict(method="cfd", fraction=FRACTION, delay=DELAY)


def gaussian(peaks, height, half=8 * SIGMA, rng=None, noise=0.0):
    """Gaussians of `height` ADC counts at `peaks` (samples), stored as one pulse
    from `half` before the first peak to `half` after the last: (first, counts
    above the baseline), rounded as the digitizer does."""
    first = math.floor(min(peaks) - half)
    n = np.arange(first, math.ceil(max(peaks) + half) + 1)
    x = sum(height * np.exp(-0.5 * ((n - p) / SIGMA) ** 2) for p in peaks)
    if noise:
        x = x + rng.normal(0.0, noise, len(n))
    return first, np.rint(x).astype(np.int64)


def stored(pulse, sign=1):
    """A (first, counts) pulse as raw samples, going up (sign 1) or down (-1)."""
    first, counts = pulse
    return first, (BASELINE + sign * counts).tolist()


def write(vsk, events, channels=(0,)):
    return vsk(
        events,
        nsamples=NSAMPLES,
        channels=list(channels),
        calibration=[{"gain": GAIN, "baseline": BASELINE}] * len(channels),
    )


@pytest.mark.parametrize("peak", [200.0, 200.3, 200.5, 200.8])
def test_cfd_time_does_not_walk_with_the_height(vsk, peak):
    heights = [300, 900, 3000, 9000]
    path = write(vsk, [(i, [[stored(gaussian([peak], h))]]) for i, h in enumerate(heights)])
    with korvane.vsk.open(path) as f:
        cfd = f.edges(threshold=20.0, **CFD)
        lead = f.edges(method="threshold", threshold=20.0)
    assert cfd.counts().tolist() == [[1]] * 4
    assert np.ptp(cfd.time) < 0.05
    # At the constant-fraction point, but for the bias of interpolating the
    # curved signal linearly between samples (up to 0.11 samples early).
    np.testing.assert_allclose(cfd.time, peak + CF_OFFSET, atol=0.15)
    # A fixed threshold fires the earlier the taller the pulse: it walks.
    assert lead.counts().tolist() == [[1]] * 4
    assert np.all(np.diff(lead.time) < 0)
    assert np.ptp(lead.time) > 0.5


def test_cfd_timing_under_noise(vsk):
    rng = np.random.default_rng(2024)
    peaks = rng.uniform(100.0, 300.0, 500)
    # Peak 1000 counts over a noise of 3 counts RMS.
    noisy = [(i, [[stored(gaussian([p], 1000, rng=rng, noise=3.0))]]) for i, p in enumerate(peaks)]
    clean = [(i, [[stored(gaussian([p], 1000))]]) for i, p in enumerate(peaks)]
    with korvane.vsk.open(write(vsk, noisy)) as f:
        e = f.edges(threshold=50.0, **CFD)
    with korvane.vsk.open(write(vsk, clean)) as f:
        e0 = f.edges(threshold=50.0, **CFD)
    assert e.counts().tolist() == e0.counts().tolist() == [[1]] * 500
    # The jitter from the noise is sqrt(1 + f**2) times the noise over the slope
    # of the constant-fraction signal at its crossing, 1.57 / 112 = 0.014
    # samples; on top, the linear interpolation between samples puts the
    # crossing up to 0.11 samples early, depending on where the peak falls
    # between two samples. Measured: RMS error 0.077 samples against the true
    # peak + CF_OFFSET, 0.012 samples against the noiseless pulses.
    rms = math.sqrt(np.mean((e.time - (peaks + CF_OFFSET)) ** 2))
    assert rms < 0.1
    jitter = math.sqrt(np.mean((e.time - e0.time) ** 2))
    assert jitter < 0.03


@pytest.mark.parametrize("method", ["cfd", "threshold"])
@pytest.mark.parametrize("storage", ["one", "two"])
@pytest.mark.parametrize(
    "separation, dead_time, expected", [(14, 6.0, 2), (14, 25.0, 1), (40, 25.0, 2), (40, 50.0, 1)]
)
def test_dead_time(vsk, method, storage, separation, dead_time, expected):
    peaks = [100.3, 100.3 + separation]
    if storage == "one":  # both in one stored pulse
        pulses = [gaussian(peaks, 2000)]
    else:  # each stored apart, with a gap between them
        pulses = [gaussian([p], 2000, half=2.5 * SIGMA) for p in peaks]
    path = write(vsk, [(0, [[stored(p) for p in pulses]])])
    with korvane.vsk.open(path) as f:
        e = f.edges(method=method, threshold=50.0, dead_time=dead_time, delay=DELAY)
    assert len(e) == expected
    if expected == 2:  # the same shape: the same time after its peak
        assert abs(np.diff(e.time)[0] - separation) < 0.05
    charge = [GAIN * c.sum() for _, c in pulses]
    if storage == "one":  # the edges share the pulse's charge
        assert e.pulse.tolist() == [0] * expected
        np.testing.assert_allclose(e.integral.sum(), charge[0], rtol=1e-12)
    else:
        assert e.pulse.tolist() == [0, 1][:expected]
        np.testing.assert_allclose(e.integral, charge[:expected], rtol=1e-12)


@pytest.mark.parametrize("method", ["cfd", "threshold"])
def test_noise_below_threshold_gives_no_edge(vsk, method):
    rng = np.random.default_rng(99)
    noise = [
        (i, [[(first, (BASELINE + np.rint(rng.normal(0.0, 3.0, 60))).astype(int).tolist())
              for first in (20, 150, 300)]])
        for i in range(40)
    ]  # fmt: skip
    events = noise + [(40, [[stored(gaussian([200.4], 600))]])]
    with korvane.vsk.open(write(vsk, events)) as f:
        # 5 times the noise of 3 counts RMS.
        e = f.edges(method=method, threshold=5 * 3.0 * GAIN, delay=DELAY)
    assert e.event.tolist() == [40]


@pytest.mark.parametrize("method", METHODS)
def test_negative_pulses_with_negative_polarity(vsk, method):
    # Channel 0 holds the pulses going up, channel 1 the same ones going down.
    rng = np.random.default_rng(3)
    events = []
    for i in range(30):
        peaks = np.sort(rng.uniform(30.0, 370.0, 3))
        pulses = [gaussian([p], rng.uniform(300, 9000), rng=rng, noise=2.0) for p in peaks]
        if i % 3 == 0:  # two overlapping pulses in one
            pulses[1] = gaussian([peaks[1], peaks[1] + 9.5], 2000, rng=rng, noise=2.0)
        events.append((i, [[stored(p) for p in pulses], [stored(p, -1) for p in pulses]]))
    with korvane.vsk.open(write(vsk, events, [0, 1])) as f:
        e = f.edges(
            method=method, threshold=20.0, delay=DELAY, dead_time=8.0, polarity={0: 1, 1: -1}
        )
    up, down = e[e.channel == 0], e[e.channel == 1]
    assert len(up) > 60
    for name in ("event", "time", "amplitude", "integral"):
        np.testing.assert_array_equal(getattr(down, name), getattr(up, name), err_msg=name)
