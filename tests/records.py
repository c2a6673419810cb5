"""Builders of the hit module's record dicts, shared by its tests."""


def ah(pz, px, py, ke):
    return {"pz": float(pz), "px": float(px), "py": float(py), "ke": float(ke)}


def hit(t, as_=None, flag=None, x=0.0, y=0.0):
    h = {"t": float(t), "x": float(x), "y": float(y), "as_": as_ or {}}
    if flag is not None:
        h["flag"] = flag
    return h


def combined(comb, as_, flag=None):
    c = {"comb": comb, "as_": as_}
    if flag is not None:
        c["flag"] = flag
    return c



def canon(obj):
    """Floats by their repr (NaN equals NaN, -0.0 differs from 0.0); dicts
    compare without regard to their order."""
    if isinstance(obj, float):
        return repr(obj)
    if isinstance(obj, dict):
        return {k: canon(v) for k, v in obj.items()}
    if isinstance(obj, list):
        return [canon(v) for v in obj]
    return obj


# The example event: A with two interpretations, B and D with one, C with none.
A = hit(1, {"p": ah(1, 0, 0, 1), "d": ah(2, 0, 0, 4)}, flag=2)
B = hit(2, {"p": ah(0, 1, 0, 1)})
C = hit(3, {}, flag=7)
D = hit(4, {"p": ah(0, 0, 1, 1)}, flag=5)
