"""The DCCRN noise filter's arithmetic in double precision from the same
single-precision inputs: band features (with the far-field noise when it is
on), band gains spread over the bins, power law or weak-suppress floor,
far-field damping, the upper bins and the noise and speech levels the
filter's queries answer. The network's band gains come from the caller.

  dccrn_filter_reference.py knee < case
      For the filter test's stand-in network, whose band gains are
      f / (f + KNEE) of the features f. Reads "WEAK GAIN_COUNT KNEE T
      thresholds... H" and H spectra of 257 values; prints per frame
      GAIN_COUNT gains, then the noise and speech levels after that frame.

dccrn_network.py renders the filter over its network's answers with
DccrnFilter. Run with /usr/bin/python3.
"""
import sys

import numpy as np

BANDS = 72
EDGES = np.array(list(range(0, 23)) + list(range(24, 47, 2)) + list(range(49, 83, 3)) +
                 list(range(86, 147, 4)) + [152, 160, 170, 182, 195, 209, 224, 240, 257])
_K = np.arange(257)
_EXPONENT = np.where(_K <= 128, 1.2, np.where(_K <= 143, 1.25 + 0.05 * (_K - 129), 2.0))


def far_field(thresholds):
    """(on, threshold, noise power per bin) after SetFarFieldThreshold calls
    with these values in turn. The noise: the dither sequence at amplitude
    x * 1024 through the 512-point transform with its window (square-root
    Hann rise over 192 samples, flat to 320, mirrored fall), scaled by 1/512;
    a repeated threshold regenerates nothing."""
    n = np.arange(512)
    window = np.ones(512)
    window[:192] = np.sqrt(0.5 - 0.5 * np.cos(np.pi * n[:192] / 192))
    window[320:] = np.sqrt(0.5 - 0.5 * np.cos(np.pi * (512 - n[320:]) / 192))
    state, threshold, on, power = 13579, -1.0, False, np.zeros(257)
    for x in thresholds:
        on = 0.01 <= x <= 1.0
        if not on:
            threshold = -1.0
            continue
        if x == threshold:
            continue
        threshold = x
        noise = np.zeros(512)
        for i in range(512):
            state = (state * 2045 + 1) % (1 << 20)
            noise[i] = (state / 2.0 ** 19 - 1) * x * 1024
        X = np.fft.rfft(window * noise) / 512
        power = X.real ** 2 + X.imag ** 2
    return on, threshold, power


def level(p):
    return 20 * np.log10(np.sqrt(6.4 * p) / 32768) if p > 0 else -90.3


class DccrnFilter:
    def __init__(self, weak, count, thresholds=()):
        self.weak, self.count = weak, count
        self.far_on, self.threshold, self.far_noise = far_field(thresholds)
        self.records, self.a, self.b = [], 0.0, 0.0

    def features(self, p):
        """The 72 band features of a power spectrum (257 values)."""
        self.m = 512 / 32768 * np.sqrt(p + 1e-10 + (self.far_noise if self.far_on else 0))
        f = np.zeros(BANDS)
        for i in range(BANDS - 1):
            w = EDGES[i + 1] - EDGES[i]
            for j in range(w):
                f[i] += (1 - j / w) * self.m[EDGES[i] + j]
                f[i + 1] += j / w * self.m[EDGES[i] + j]
        return f

    def gains(self, p, band):
        """The filter's answer to the spectrum p, given the network's 72 band
        gains for its features (features() first): the GAIN_COUNT gains, the
        noise level and the speech level."""
        gains = np.zeros(257)
        for i in range(BANDS - 1):
            w = EDGES[i + 1] - EDGES[i]
            for j in range(w):
                if EDGES[i] + j <= 256:
                    gains[EDGES[i] + j] = band[i] + (band[i + 1] - band[i]) * j / w
        speech_band = p[3:129].sum()
        ratio = (p[3:129] * gains[3:129]).sum() / speech_band if speech_band > 0 else 0.0
        self.records.append([False, False, ratio, level((p * gains).sum()),
                             level((p * (1 - gains)).sum())])
        records = self.records = self.records[-5:]
        if len(records) == 5:
            for r in records:
                r[0] = r[0] or r[2] < 0.2
            if all(r[2] >= 0.5 and r[3] >= -40 for r in records):
                for r in records:
                    r[1] = True
        gains = np.maximum(gains, 10 ** (-17 / 20)) if self.weak else gains ** _EXPONENT
        if self.far_on:
            u = (gains[:16] * self.m[:16]).sum()
            t = gains[:16].mean()
            self.a = 0.5 * t / max(1 - t, 1e-5) + 0.5 * self.a
            level_now = min(1.0, u * 66.66667 * self.a / (512 * 16 * 0.5))
            self.b += (level_now - self.b) * (0.99 if level_now > self.b else 0.04)
            if self.b <= self.threshold:
                gains = gains * (self.b / self.threshold) ** 3
        full = list(gains) + [gains[192:256].mean()] * (self.count - 257)
        noise_level = records[0][4] if len(records) == 5 and records[0][0] else 0.0
        speech_level = records[0][3] if len(records) == 5 and records[0][1] else 0.0
        return full, noise_level, speech_level


def knee():
    v = sys.stdin.read().split()
    weak, count, knee, T = int(v[0]), int(v[1]), float(v[2]), int(v[3])
    pos = 4
    thresholds = [float(x) for x in v[pos:pos + T]]
    pos += T
    H = int(v[pos])
    P = np.array([float(x) for x in v[pos + 1:]]).reshape(H, 257)
    dccrn = DccrnFilter(weak, count, thresholds)
    out = []
    for p in P:
        f = dccrn.features(p)
        gains, noise_level, speech_level = dccrn.gains(p, f / (f + knee))
        out += gains + [noise_level, speech_level]
    print(' '.join('%.10g' % x for x in out))


if __name__ == "__main__":
    if sys.argv[1] == "knee":
        knee()
