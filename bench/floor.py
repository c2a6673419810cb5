"""The floor of a VSK reader: what any reader of a file must at least do.

Per event one new zero-filled (k, nsamples) float64 array with every page
written once, plus reading all of the file's bytes. Decoding, the event dict
and the row views are left out.
"""

import numpy as np

_PAGE_DOUBLES = 4096 // 8
_CHUNK = 1 << 20


def read_bytes(path):
    """Read the whole file in large pieces into one reused buffer."""
    buf = bytearray(_CHUNK)
    total = 0
    with open(path, "rb", buffering=0) as f:
        while True:
            got = f.readinto(buf)
            if not got:
                return total
            total += got


def zero_arrays(nevents, k, nsamples):
    zeros = np.zeros
    for _ in range(nevents):
        a = zeros((k, nsamples))
        a.reshape(-1)[::_PAGE_DOUBLES] = 1.0


def floor_pass(path, nevents, k, nsamples):
    read_bytes(path)
    zero_arrays(nevents, k, nsamples)
