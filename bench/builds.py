"""Two builds of korvane.tessal against each other, in one process.

    python bench/builds.py BASELINE_DIR CANDIDATE_DIR [--gc-off]

Each directory holds a built tessal extension (for instance the korvane
package directory of an installed wheel). Both are loaded side by side; every
benchmark case of the hit module is timed with both builds in interleaved
repeats, and the table gives the candidate's time over the baseline's.
"""

import argparse
import glob
import importlib.machinery
import importlib.util
import os
import sys
import types

import hit_cases
import timing


def load_tessal(directory, alias):
    """The tessal extension in directory, imported as <alias>.tessal (the
    last part of the name selects the module's entry point)."""
    paths = glob.glob(os.path.join(directory, "tessal" + "*" + importlib.machinery.EXTENSION_SUFFIXES[0]))
    if len(paths) != 1:
        raise SystemExit("no single tessal extension in %s" % directory)
    sys.modules.setdefault(alias, types.ModuleType(alias))
    spec = importlib.util.spec_from_file_location(alias + ".tessal", paths[0])
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def cases():
    """(case, function of a tessal module returning a callable)."""
    out = []
    t, x, y, flag = hit_cases.zip_arrays(1000)
    out.append(("zip_to_hits, 1,000 hits with flags", lambda m: lambda: m.zip_to_hits(t, x, y, flag)))
    for n, r, nkeys in tuple(hit_cases.COMBINE_CASES) + ((60, 3, 2),):
        hits = hit_cases.event_hits(n, nkeys)
        label = "n = %d, r = %d, %d key%s" % (n, r, nkeys, "" if nkeys == 1 else "s")
        out.append(("combine, " + label, lambda m, hits=hits, r=r: lambda: m.combine(hits, r)))

        def on_result(name, hits=hits, r=r):
            def make(m):
                combined = m.combine(hits, r)
                fn = getattr(m, name)
                return lambda: fn(combined)
            return make
        out.append(("as_minsqsum, " + label, on_result("as_minsqsum")))
        out.append(("filter_duphits, " + label, on_result("filter_duphits")))
    return out


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("baseline")
    parser.add_argument("candidate")
    parser.add_argument("--gc-off", action="store_true", help="time with the collector off")
    parser.add_argument("--repeats", type=int, default=7)
    args = parser.parse_args(argv)
    timing.GC_ON = not args.gc_off
    base = load_tessal(args.baseline, "baseline")
    cand = load_tessal(args.candidate, "candidate")
    print("baseline: %s\ncandidate: %s\ngarbage collector: %s while timing; median of %d "
          "interleaved repeats\n" % (base.__file__, cand.__file__, "off" if args.gc_off else "on",
                                     args.repeats))
    print("| case | baseline | candidate | candidate ÷ baseline |")
    print("|---|---:|---:|---:|")
    for case, make in cases():
        fb, fc = make(base), make(cand)
        if case.startswith("filter_duphits"):
            if len(fb()) != len(fc()):
                raise AssertionError("the builds disagree: " + case)
        elif fb() != fc():
            raise AssertionError("the builds disagree: " + case)
        t = timing.compare({"base": fb, "cand": fc}, max(5, args.repeats), 0.03)
        print("| %s | %.3f ms | %.3f ms | %.2f |" % (case, t["base"] * 1e3, t["cand"] * 1e3,
                                                     t["cand"] / t["base"]))
        sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
