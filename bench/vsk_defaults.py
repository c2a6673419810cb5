"""Every batch call of korvane.vsk with its default arguments against
VskReader over the same events: a new file object per call, so that the
index is built as a user's first call builds it."""

import itertools
import os

import korvane.vsk as vsk
import vsk_bench
import vsk_files
from korvane.brevik import VskReader

# Dense output of the read() rows: at most this many bytes.
_DENSE_BYTES = 256 << 20


def reader_events(path, n=None):
    """VskReader over the first n events (all with None)."""
    with VskReader(path) as r:
        for _ in itertools.islice(r, n):
            pass


def calls(path, nevents, layout):
    """(name, callable, events) for every batch call, with the file opened anew."""
    per_event = len(layout.channels) * layout.nsamples * 8
    dense = max(1, min(nevents, _DENSE_BYTES // per_event))

    def opened(fn):
        def run():
            with vsk.open(path) as f:
                return fn(f)

        return run

    def drain(batches):
        return sum(len(b) for b in batches)

    return [
        ("open + pulses()", opened(lambda f: f.pulses()), nevents),
        ('open + iterate(form="pulses")', opened(lambda f: drain(f.iterate())), nevents),
        ('open + iterate(form="waves")', opened(lambda f: drain(f.iterate(form="waves"))), nevents),
        ("open + read(0, %d)" % dense, opened(lambda f: f.read(0, dense)), dense),
        ("open + f[0:%d]" % dense, opened(lambda f: f[0:dense]), dense),
    ]


def rows(path, layout, nevents, repeats):
    found = calls(path, nevents, layout)
    fns = {"reader %d" % n: (lambda n=n: reader_events(path, n)) for n in {e for _, _, e in found}}
    fns.update({name: fn for name, fn, _ in found})
    t = vsk_bench.passes(fns, repeats)
    out = []
    for name, _, n in found:
        base = t["reader %d" % n]
        out.append((name, t[name], base, t[name] / base))
    return out


def run(tmp, scale, repeats):
    print("## korvane.vsk with default arguments against VskReader\n")
    print(
        "Each call opens the file anew (the index is built by the call, as a user's first "
        "call builds it) and is timed against VskReader over the same events, interleaved "
        "in one process, garbage collector on. Ratio: korvane time ÷ VskReader time "
        "(target ≤ 1).\n"
    )
    for layout in (vsk_files.WIDE, vsk_files.PULSE, vsk_files.PULSE_HEAVY):
        path = os.path.join(tmp, "defaults-" + layout.name + ".vsk")
        nevents = vsk_files.write(layout, path, max(1, round(layout.nevents * scale)))
        with vsk.open(path) as f:
            steps = "waves step %d, pulses step %d" % (
                f.default_step_size("waves"),
                f.default_step_size("pulses"),
            )
        print(
            "### %s file (%d events, %.0f MB, %d channels × %d samples; %s)\n"
            % (
                layout.name,
                nevents,
                os.path.getsize(path) / 1e6,
                len(layout.channels),
                layout.nsamples,
                steps,
            )
        )
        print("| call | korvane.vsk | VskReader | ratio | ≤ 1 |")
        print("|---|---:|---:|---:|:-:|")
        for name, t, base, ratio in rows(path, layout, nevents, repeats):
            print(
                "| %s | %s | %s | %.2f | %s |"
                % (
                    name,
                    vsk_bench._fmt(t),
                    vsk_bench._fmt(base),
                    ratio,
                    "yes" if ratio <= 1 else "**no**",
                )
            )
        print()
        os.remove(path)
