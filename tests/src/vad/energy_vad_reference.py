"""The sub-band energy voice-activity detector written out from its
description in plain Python integers: the 2:1 decimator, the five all-pass
split stages and the 80 Hz high-pass, the band log energies, the two-gaussian
model test with its responsibilities, the model update with its separation
and ceilings, the minimum tracker and the hangover.

Arguments: mode and frame length (16 kHz samples). Reads int16 samples
(little-endian) on standard input and prints, per frame, the decision, the
noise and speech means and deviations, the mean values and the tracked
minima. Test-only."""
import struct
import sys

NOISE_MEANS = [6738, 4892, 7065, 6715, 6771, 3369, 7646, 3863, 7820, 7266, 5020, 4362]
SPEECH_MEANS = [8306, 10085, 10078, 11823, 11843, 6309, 9473, 9571, 10879, 7581, 8180, 7483]
NOISE_STDS = [378, 1064, 493, 582, 688, 593, 474, 697, 475, 688, 421, 455]
SPEECH_STDS = [555, 505, 567, 524, 585, 1231, 509, 828, 492, 1540, 1079, 850]
MODES = {
    0: ([8, 4, 3], [14, 7, 5], [24, 21, 24], [57, 48, 57]),
    1: ([8, 4, 3], [14, 7, 5], [37, 32, 37], [100, 80, 100]),
    2: ([6, 3, 2], [9, 5, 3], [82, 78, 82], [285, 260, 285]),
    3: ([6, 3, 2], [9, 5, 3], [94, 94, 94], [1100, 1050, 1100]),
}
NOISE_WEIGHTS = [34, 62, 72, 66, 53, 25, 94, 66, 56, 62, 75, 103]
SPEECH_WEIGHTS = [48, 82, 45, 87, 50, 47, 80, 46, 83, 41, 78, 81]
SPECTRUM_WEIGHTS = [6, 8, 10, 12, 14, 16]
MIN_DIFFERENCE = [544, 544, 576, 576, 576, 576]
MAX_SPEECH = [11392, 11392, 11520, 11520, 11520, 11520]
MAX_NOISE = [9216, 9088, 8960, 8832, 8704, 8576]
MIN_SPEECH = [640, 768]
OFFSETS = [368, 368, 272, 176, 176, 176]


def i16(v):
    v &= 0xFFFF
    return v - 0x10000 if v & 0x8000 else v


def i32(v):
    v &= 0xFFFFFFFF
    return v - (1 << 32) if v & 0x80000000 else v


def shifts_to_bit30(v):
    """Left shifts that bring a positive value's top bit to bit 30; 31 for 0."""
    return 31 if v == 0 else 30 - (v.bit_length() - 1)


def divide_magnitudes(a, b):
    q = abs(a) // abs(b)
    return q if (a < 0) == (b < 0) else -q


class Vad:
    def __init__(self, mode):
        self.overhang_max_1, self.overhang_max_2, self.individual, self.total = MODES[mode]
        self.decision = 1
        self.down = [0, 0]
        self.nm, self.sm = NOISE_MEANS[:], SPEECH_MEANS[:]
        self.ns, self.ss = NOISE_STDS[:], SPEECH_STDS[:]
        self.frame_counter = 0
        self.overhang = 0
        self.speech_run = 0
        self.ages = [[0] * 16 for _ in range(6)]
        self.minima = [[10000] * 16 for _ in range(6)]
        self.mean_value = [1600] * 6
        self.upper = [0] * 5
        self.lower = [0] * 5
        self.highpass = [0, 0, 0, 0]  # x1, x2, y1, y2

    def decimate(self, x):
        s0, s1 = self.down
        out = []
        for i in range(len(x) // 2):
            a, b = x[2 * i], x[2 * i + 1]
            u = i16((s0 >> 1) + ((5243 * a) >> 14))
            s0 = a - ((5243 * u) >> 12)
            v = i16((s1 >> 1) + ((1392 * b) >> 14))
            s1 = b - ((1392 * v) >> 12)
            out.append(i16(u + v))
        self.down = [s0, s1]
        return out

    def split(self, x, stage):
        def branch(samples, c, state):
            acc = state * 65536
            out = []
            for v in samples:
                y = i16((acc + c * v) >> 16)
                acc = i32(2 * (v * 16384 - c * y))
                out.append(y)
            return out, i16(acc >> 16)
        up, self.upper[stage] = branch(x[0::2], 20972, self.upper[stage])
        low, self.lower[stage] = branch(x[1::2], 5571, self.lower[stage])
        return [i16(a - b) for a, b in zip(up, low)], [i16(a + b) for a, b in zip(up, low)]

    def log_energy(self, x, offset):
        peak = max(abs(v) for v in x)
        scaling = 0
        if peak:
            nb = len(x).bit_length()
            t = shifts_to_bit30(peak * peak)
            scaling = nb - t if t <= nb else 0
        energy = sum((v * v) >> scaling for v in x) & 0xFFFFFFFF
        if energy == 0:
            return offset
        k = 17 - (32 - energy.bit_length())
        r = scaling + k
        e15 = energy >> k if k >= 0 else energy << -k
        log2 = 14336 + ((e15 & 16383) >> 4)
        level = i16(((24660 * log2) >> 19) + ((24660 * r) >> 9))
        if level < 0:
            level = 0
        if self.total_energy <= 10:
            self.total_energy += e15 >> -r if r < 0 else 11
        return level + offset

    def features(self, x):
        self.total_energy = 0
        f = [0] * 6
        h1, l1 = self.split(x, 0)
        b5, b4 = self.split(h1, 1)
        f[5] = self.log_energy(b5, OFFSETS[5])
        f[4] = self.log_energy(b4, OFFSETS[4])
        b3, l2 = self.split(l1, 2)
        f[3] = self.log_energy(b3, OFFSETS[3])
        b2, l3 = self.split(l2, 3)
        f[2] = self.log_energy(b2, OFFSETS[2])
        b1, l4 = self.split(l3, 4)
        f[1] = self.log_energy(b1, OFFSETS[1])
        x1, x2, y1, y2 = self.highpass
        out = []
        for v in l4:
            y = i16((6631 * (v + x2) - 13262 * x1 + 7756 * y1 - 5620 * y2) >> 14)
            x2, x1, y2, y1 = x1, v, y1, y
            out.append(y)
        self.highpass = [x1, x2, y1, y2]
        f[0] = self.log_energy(out, OFFSETS[0])
        return f

    @staticmethod
    def term(x, mean, std):
        inv = i16((131072 + (std >> 1)) // std)
        inv2 = i16((((inv >> 2) * (inv >> 2)) >> 2))
        d = (x << 3) - mean
        delta = i16((inv2 * d) >> 10)
        e = delta * d
        value = 0
        if e < 11266560:
            t = i16((5909 * (e >> 9)) >> 12)
            w = i16(-t)
            value = (1024 + (w & 1023)) >> -(w >> 10)
        return inv * value, delta

    def tracked_minimum(self, b, x):
        entries = [(v, a + 1) for v, a in zip(self.minima[b], self.ages[b]) if a != 100]
        if len(entries) < 16:
            entries.append((10000, 101))
        values = [v for v, _ in entries]
        if x < values[-1]:
            at = next(i for i, v in enumerate(values) if v > x)
            entries.insert(at, (x, 1))
            entries.pop()
        self.minima[b] = [v for v, _ in entries]
        self.ages[b] = [a for _, a in entries]
        if self.frame_counter > 2:
            median = self.minima[b][2]
        elif self.frame_counter > 0:
            median = self.minima[b][0]
        else:
            median = 1600
        factor = 0
        if self.frame_counter > 0:
            factor = 6553 if median < self.mean_value[b] else 32439
        self.mean_value[b] = i16(((factor + 1) * self.mean_value[b] + (32767 - factor) * median
                                  + 16384) >> 15)
        return self.mean_value[b]

    def models(self, f, index):
        speech = False
        total = 0
        rn, rs = [0] * 12, [0] * 12
        dn, ds = [0] * 12, [0] * 12
        for b in range(6):
            pn, ps = [0, 0], [0, 0]
            for k in range(2):
                g = b + 6 * k
                t, dn[g] = self.term(f[b], self.nm[g], self.ns[g])
                pn[k] = NOISE_WEIGHTS[g] * t
                t, ds[g] = self.term(f[b], self.sm[g], self.ss[g])
                ps[k] = SPEECH_WEIGHTS[g] * t
            h0, h1 = pn[0] + pn[1], ps[0] + ps[1]
            llr = i16(shifts_to_bit30(h0) - shifts_to_bit30(h1))
            total += llr * SPECTRUM_WEIGHTS[b]
            if llr * 4 > self.individual[index]:
                speech = True
            if i16(h0 >> 12) > 0:
                rn[b] = i16(((pn[0] & ~0xFFF) << 2) // (h0 >> 12))
                rn[b + 6] = 16384 - rn[b]
            else:
                rn[b], rn[b + 6] = 16384, 0
            if i16(h1 >> 12) > 0:
                rs[b] = i16(((ps[0] & ~0xFFF) << 2) // (h1 >> 12))
                rs[b + 6] = 16384 - rs[b]
        if total >= self.total[index]:
            speech = True
        return speech, rn, rs, dn, ds

    def update(self, f, speech, rn, rs, dn, ds):
        cap = 12800
        for b in range(6):
            minimum = self.tracked_minimum(b, f[b])
            ng = self.nm[b] * NOISE_WEIGHTS[b] + self.nm[b + 6] * NOISE_WEIGHTS[b + 6]
            corr = i16((((minimum << 4) - i16(ng >> 6)) * 154) >> 9)
            for k in range(2):
                g = b + 6 * k
                nm, sm, ns, ss = self.nm[g], self.sm[g], self.ns[g], self.ss[g]
                new_nm = nm
                if not speech:
                    new_nm = nm + i16((i16((rn[g] * dn[g]) >> 11) * 655) >> 22)
                new_nm += corr
                self.nm[g] = min(max(new_nm, (k + 5) * 128), (72 + k - b) * 128)
                if speech:
                    step = i16((i16((rs[g] * ds[g]) >> 11) * 6554) >> 21)
                    self.sm[g] = min(max(sm + ((step + 1) >> 1), MIN_SPEECH[k]), cap + 640)
                    a = i16(f[b] - ((sm + 4) >> 3))
                    p = (rs[g] >> 2) * (((ds[g] * a) >> 3) - 4096)
                    q = divide_magnitudes(p >> 4, ss * 10)
                    self.ss[g] = max(ss + ((q + 128) >> 8), 384)
                else:
                    a = i16(f[b] - (nm >> 3))
                    p = i32(((rn[g] + 2) >> 2) * (((dn[g] * a) >> 3) - 4096))
                    q = divide_magnitudes(p >> 14, ns)
                    self.ns[g] = max(ns + ((q + 32) >> 6), 384)

            def weighted():
                return (self.nm[b] * NOISE_WEIGHTS[b] + self.nm[b + 6] * NOISE_WEIGHTS[b + 6],
                        self.sm[b] * SPEECH_WEIGHTS[b] + self.sm[b + 6] * SPEECH_WEIGHTS[b + 6])
            ng, sg = weighted()
            diff = i16(sg >> 9) - i16(ng >> 9)
            if diff < MIN_DIFFERENCE[b]:
                gap = MIN_DIFFERENCE[b] - diff
                for g in (b, b + 6):
                    self.sm[g] += (13 * gap) >> 2
                    self.nm[g] -= (3 * gap) >> 2
                ng, sg = weighted()
            if i16(sg >> 7) > MAX_SPEECH[b]:
                excess = i16(sg >> 7) - MAX_SPEECH[b]
                self.sm[b] -= excess
                self.sm[b + 6] -= excess
            cap = MAX_SPEECH[b]
            if i16(ng >> 7) > MAX_NOISE[b]:
                excess = i16(ng >> 7) - MAX_NOISE[b]
                self.nm[b] -= excess
                self.nm[b + 6] -= excess
        self.frame_counter += 1

    def process(self, samples):
        x = self.decimate(samples)
        f = self.features(x)
        index = 0 if len(x) == 80 else (1 if len(x) == 160 else 2)
        speech = False
        if self.total_energy > 10:
            speech, rn, rs, dn, ds = self.models(f, index)
            self.update(f, speech, rn, rs, dn, ds)
        if speech:
            self.speech_run += 1
            if self.speech_run > 6:
                self.speech_run = 6
                self.overhang = self.overhang_max_2[index]
            else:
                self.overhang = self.overhang_max_1[index]
            self.decision = 1
        else:
            if self.overhang > 0:
                self.decision = 2 + self.overhang
                self.overhang -= 1
            else:
                self.decision = 0
            self.speech_run = 0
        return 1 if self.decision > 0 else 0


mode, length = int(sys.argv[1]), int(sys.argv[2])
data = sys.stdin.buffer.read()
signal = struct.unpack('<%dh' % (len(data) // 2), data)
vad = Vad(mode)
for start in range(0, len(signal) - length + 1, length):
    decision = vad.process(list(signal[start:start + length]))
    row = [decision] + vad.nm + vad.sm + vad.ns + vad.ss + vad.mean_value
    for b in range(6):
        row += vad.minima[b]
    print(' '.join(str(v) for v in row))
