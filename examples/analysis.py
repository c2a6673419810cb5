"""A complete analysis of a simulated run: CO2+ -> C+ + O+ on a time-of-flight detector.

    python examples/analysis.py                 # on a local Dask cluster of 2 worker processes
    python examples/analysis.py --no-dask       # the same road in one process, without Dask
    python examples/analysis.py --out docs      # where the PNG plots go (default: docs)

Writes four VSK files with korvane.vsk.write, finds the edges of their
pulses with korvane.edges (a constant-fraction discriminator on the MCP, the
anode charges matched to each MCP edge), analyses every
hit as a C+ and as an O+ ion, keeps per pair of hits the hypothesis of smallest
summed momentum (korvane.hits.best, C+ with O+ only) and a set of pairs sharing
no hit per event (korvane.hits.disjoint), and plots:

- analysis_waveforms.png: one event's waveforms with the found hits marked;
- analysis_detector.png: the detector image of all hits;
- analysis_momentum_sum.png: |sum of the pair's momenta|, a peak at zero for true pairs;
- analysis_ker.png: the kinetic-energy-release spectrum of the pairs in that peak.

Both ways give the same numbers: every batch's disjoint selection has its own
seed, derived from one seed and the batch's place in the run.
"""

from __future__ import annotations

import argparse
import os
import sys
import tempfile
import time
from typing import Any, List, Optional, Sequence, Tuple

import breakup
import numpy as np
from numpy.typing import NDArray

NFILES, NEVENTS, STEP = 4, 10_000, 2_500
SEED = 2024
MOMENTUM_CUT = 12.0  # a.u.


def run_dask(paths: List[str], workers: int) -> Tuple["breakup.Kept", float]:
    from dask.distributed import Client, LocalCluster

    import korvane.dask as kd

    began = time.perf_counter()
    with LocalCluster(
        n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=None
    ) as cluster, Client(cluster):
        print(
            "started a local cluster of %d worker processes in %.1f s"
            % (workers, time.perf_counter() - began)
        )
        wrote = time.perf_counter()
        # Every hit comes back with the selection (hits=True): the detector
        # image, the other visiting order and the event plot need no second
        # pass, and each partition's edges are found once.
        sel = kd.select(
            paths,
            breakup.find_hits,
            breakup.R,
            STEP,
            choice_white_list=breakup.PAIRS,
            seed=SEED,
            form="edges",
            edges=breakup.EDGES,
            order=breakup.ORDER,
            hits=True,
        ).compute()
        elapsed = time.perf_counter() - wrote
    assert sel.hits is not None
    kept = breakup.Kept(
        sel.sums,
        sel.x,
        sel.y,
        sel.t,
        sel.file,
        sel.event,
        sel.members,
        sel.key,
        sel.hits,
        sel.nevents,
    )
    return kept, elapsed


def pick_event(h: Any, nevents: int) -> int:
    """The first of the run's first `nevents` events with a C+/O+ pair and a
    background hit, all well apart."""
    for i in range(nevents):
        t = h.t[h.offsets[i] : h.offsets[i + 1]]
        if len(t) == 3 and np.diff(t).min() > 60 and 950 < t.min() and t.max() < 1450:
            return i
    return 0


def plot_waveforms(plt: Any, path: str, kept: "breakup.Kept", out: str) -> None:
    """The waveforms of one event of the first file, with its hits (from the
    road's hits: found once) and the pair kept from them."""
    from korvane import vsk

    with vsk.open(path) as f:
        i = pick_event(kept.hits, len(f))
        event = f[i]
        dt_ns = f.header.sample_interval * 1e9
    first = int(kept.hits.offsets[i])
    h = breakup.event_range(kept.hits, i, i + 1)
    chosen = {
        int(m) - first: key
        for row in np.flatnonzero((kept.file == 0) & (kept.event == i))
        for m, key in zip(kept.members[row], kept.key[row].split(","))
    }
    times = np.arange(event.waves.shape[1]) * dt_ns
    names = ("MCP (timing)", "anode x", "anode y")
    fig, axes = plt.subplots(3, 1, figsize=(8, 6.4), sharex=True)
    for ax, wave, name in zip(axes, event.waves, names):
        ax.plot(times, wave, lw=0.9, color="0.2")
        ax.set_ylabel(name + "\n(mV)")
        for k, ti in enumerate(h.t):
            ax.axvline(ti, color="C3" if k in chosen else "C7", lw=0.9, ls="--")
    top = axes[0].get_ylim()[1]
    for k, (ti, xi, yi) in enumerate(zip(h.t, h.x, h.y)):
        what = ("selected as " + chosen[k]) if k in chosen else "not in the selected pair"
        axes[0].annotate(
            "%.1f ns, (%.1f, %.1f) mm\n%s" % (ti, xi, yi, what),
            (ti, top),
            xytext=(4, -4 - 26 * k),
            textcoords="offset points",
            va="top",
            fontsize=7.5,
            color="C3" if k in chosen else "C7",
        )
    for key, color in zip(breakup.KEYS, ("C0", "C2")):
        t0 = breakup.flight_time_ns(breakup.IONS[key])
        axes[2].axvspan(
            t0 - breakup.WINDOW,
            t0 + breakup.WINDOW,
            alpha=0.1,
            color=color,
            label=key + " time-of-flight window",
        )
    axes[2].legend(loc="upper left", fontsize=8)
    axes[2].set_xlabel("time after the trigger (ns); dashed: hits found by constant fraction")
    axes[2].set_xlim(900, 1500)
    fig.suptitle("Event %d of %s: %d hits found" % (i, os.path.basename(path), len(h.t)))
    fig.tight_layout()
    fig.savefig(os.path.join(out, "analysis_waveforms.png"), dpi=110)
    plt.close(fig)


def plot_detector(plt: Any, image: NDArray[Any], out: str) -> None:
    fig, ax = plt.subplots(figsize=(5.6, 5))
    r = breakup.RADIUS
    mesh = ax.imshow(
        image.T, origin="lower", extent=(-r, r, -r, r), cmap="viridis", interpolation="nearest"
    )
    fig.colorbar(mesh, ax=ax, label="hits per bin")
    ax.set_xlabel("x (mm)")
    ax.set_ylabel("y (mm)")
    ax.set_title("Detector image: %d hits" % image.sum())
    fig.tight_layout()
    fig.savefig(os.path.join(out, "analysis_detector.png"), dpi=110)
    plt.close(fig)


def plot_momentum_sum(plt: Any, sums: NDArray[Any], out: str) -> None:
    psum = np.sqrt((sums[:, :3] ** 2).sum(axis=1))
    fig, (left, right) = plt.subplots(1, 2, figsize=(10, 4))
    for column, name in zip(range(3), ("z", "x", "y")):
        left.hist(
            sums[:, column], bins=120, range=(-60, 60), histtype="step", lw=1.2, label="Σp" + name
        )
    left.set_xlabel("component of p(C+) + p(O+) (atomic units)")
    left.set_ylabel("pairs per a.u.")
    left.legend()
    right.hist(psum, bins=150, range=(0, 150), color="C0", histtype="stepfilled", alpha=0.8)
    right.axvline(MOMENTUM_CUT, color="C3", ls="--", label="cut: %.0f a.u." % MOMENTUM_CUT)
    right.set_yscale("log")
    right.set_xlabel("|p(C+) + p(O+)| (atomic units)")
    right.set_ylabel("pairs per a.u.")
    right.legend()
    fig.suptitle(
        "Summed momentum of the %d selected pairs: true pairs at zero, "
        "false pairs spread wide" % len(sums)
    )
    fig.tight_layout()
    fig.savefig(os.path.join(out, "analysis_momentum_sum.png"), dpi=110)
    plt.close(fig)


def plot_ker(plt: Any, ker: NDArray[Any], true_ker: NDArray[Any], out: str) -> None:
    fig, ax = plt.subplots(figsize=(6.5, 4))
    bins = np.linspace(0, 20, 101)
    ax.hist(
        ker,
        bins=bins,
        color="C0",
        histtype="stepfilled",
        alpha=0.8,
        label="reconstructed, |Σp| < %.0f a.u. (%d pairs)" % (MOMENTUM_CUT, len(ker)),
    )
    truth = true_ker[np.isfinite(true_ker)]
    ax.hist(
        truth,
        bins=bins,
        color="k",
        histtype="step",
        lw=1.2,
        label="simulated, both fragments recorded (%d)" % len(truth),
    )
    ax.set_xlabel("kinetic energy release (eV)")
    ax.set_ylabel("pairs per 0.2 eV")
    ax.set_title("CO²⁺ → C⁺ + O⁺: kinetic-energy-release spectrum")
    ax.set_ylim(0, 1.3 * ax.get_ylim()[1])
    ax.legend(loc="upper left", fontsize=8)
    fig.tight_layout()
    fig.savefig(os.path.join(out, "analysis_ker.png"), dpi=110)
    plt.close(fig)


def true_pairs(kept: "breakup.Kept", truth: List[Tuple[Any, Any, Any]]) -> NDArray[Any]:
    """Whether each kept pair is the C+ and O+ of its event's breakup."""
    true = np.zeros(len(kept.sums), dtype=bool)
    for i, simulated in enumerate(truth):
        here = kept.file == i
        true[here] = breakup.true_pairs(kept.event[here], kept.t[here], simulated)
    return true


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--no-dask", action="store_true", help="run in one process, without Dask")
    parser.add_argument("--workers", type=int, default=2, help="Dask worker processes (default 2)")
    parser.add_argument("--out", default="docs", help="directory for the PNG plots (default docs)")
    parser.add_argument("--files", type=int, default=NFILES, help="VSK files (default %d)" % NFILES)
    parser.add_argument(
        "--events", type=int, default=NEVENTS, help="events per file (default %d)" % NEVENTS
    )
    args = parser.parse_args(argv)

    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    os.makedirs(args.out, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="korvane-analysis-") as tmp:
        began = time.perf_counter()
        paths = [os.path.join(tmp, "run%03d.vsk" % i) for i in range(args.files)]
        true_ker = np.concatenate(
            [breakup.write_run(p, args.events, seed=SEED + i) for i, p in enumerate(paths)]
        )
        truth = [breakup.truth(args.events, SEED + i) for i in range(len(paths))]
        wrote = time.perf_counter()
        print("wrote %d files of %d events in %.1f s" % (args.files, args.events, wrote - began))

        if args.no_dask:
            kept = breakup.select_serial(paths, STEP, SEED)
            elapsed = time.perf_counter() - wrote
            how = "one process"
        else:
            kept, elapsed = run_dask(paths, args.workers)
            how = "Dask, %d worker processes" % args.workers
        sums, nevents = kept.sums, kept.nevents
        image = breakup.detector_image(kept.hits)  # every hit found
        print(
            "analysed %d events on %s in %.1f s (%.0f events/s)"
            % (nevents, how, elapsed, nevents / elapsed)
        )

        recorded = int(np.isfinite(true_ker).sum())
        psum = np.sqrt((sums[:, :3] ** 2).sum(axis=1))
        peak = psum < MOMENTUM_CUT
        print(
            "%d disjoint C+/O+ pairs kept, %d with |sum p| < %.0f a.u.; %d events hold a "
            "recorded breakup" % (len(sums), peak.sum(), MOMENTUM_CUT, np.isfinite(true_ker).sum())
        )
        print(
            "mean KER in the peak: %.3f eV (simulated: %.3f eV)"
            % (sums[peak, 3].mean(), np.nanmean(true_ker))
        )
        # The simulation knows which hits are the breakup's: the share of kept
        # pairs that are true pairs, against the plain random visiting order,
        # kept again from the same hits.
        counts = [args.events] * args.files
        random = breakup.reselect(kept.hits, counts, STEP, SEED, order=None)
        for what, k in (("visiting the pairs by |sum p|", kept), ("in random order", random)):
            true = true_pairs(k, truth)
            print(
                "%s: %d of the %d kept pairs are true C+/O+ pairs (%.1f %%), %d of the %d "
                "recorded breakups"
                % (what, true.sum(), len(true), 100 * true.mean(), true.sum(), recorded)
            )

        plot_waveforms(plt, paths[0], kept, args.out)
        plot_detector(plt, image, args.out)
        plot_momentum_sum(plt, sums, args.out)
        plot_ker(plt, sums[peak, 3], true_ker, args.out)
        print("plots in", os.path.abspath(args.out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
