"""A careful pure-numpy VSK reader: the baseline for korvane.brevik.

The file's bytes are read whole; scalars are unpacked with precompiled
structs, samples are viewed in place with numpy.frombuffer and converted
straight into the event's array (no temporary per pulse beyond the view).
It yields the same event dicts as VskReader: "tag", then one row of a new
(k, nsamples) float64 array per used channel.
"""

import struct

import numpy as np

_GENERAL = struct.Struct("<ihhdi20xIIh")
_CHANNEL = struct.Struct("<hhdh10x")
_I16 = struct.Struct("<h").unpack_from
_I32 = struct.Struct("<i").unpack_from
_PULSE = struct.Struct("<ii").unpack_from


class NumpyVskReader:
    def __init__(self, path):
        self.path = path
        with open(path, "rb") as f:
            head = f.read(_GENERAL.size)
            length, n, _, self.sample_interval, self.nsamples, mask, _, _ = _GENERAL.unpack(head)
            self.pos_begin = length + 4
            self.channels = [c for c in range(min(n, 32)) if mask >> c & 1]
            self.channel_info = []
            for _ in self.channels:
                fullscale, offset, gain, baseline = _CHANNEL.unpack(f.read(_CHANNEL.size))
                self.channel_info.append((float(baseline), gain))

    def __iter__(self):
        k = len(self.channels)
        ns = self.nsamples
        keys = ["channel%d" % c for c in self.channels]
        calib = self.channel_info
        with open(self.path, "rb") as f:
            buf = f.read()
        pos = self.pos_begin
        end = len(buf)
        zeros = np.zeros
        frombuffer = np.frombuffer
        subtract = np.subtract
        multiply = np.multiply
        int16 = np.dtype("<i2")
        while pos < end:
            (tag,) = _I32(buf, pos)
            pos += 12
            waves = zeros((k, ns))
            event = {"tag": tag}
            for i in range(k):
                (m,) = _I16(buf, pos)
                pos += 2
                row = waves[i]
                baseline, gain = calib[i]
                for _ in range(m):
                    first, length = _PULSE(buf, pos)
                    samples = frombuffer(buf, int16, length, pos + 8)
                    pos += 8 + 2 * length
                    seg = row[first : first + length]
                    subtract(samples, baseline, out=seg)
                    multiply(seg, gain, out=seg)
                event[keys[i]] = row
            yield event
