"""numpy rendering of one synthesis group on the plumbing voice (see
voice_files.h): durations, latent, clause ranges and flow-decoder PCM.

Reads a JSON list of groups on standard input, each with tokens, table (the
log durations), hop, length_scale, noise_scale, noise_w, speed, separators.
Prints four lines per group, in order: "durations d...", "latent n v...",
"ranges s e l r ...", "pcm n v...".

Run with /usr/bin/python3.
"""
import json
import math
import sys

import numpy as np

MASK = (1 << 64) - 1
F = np.float32


class SplitMix64:
    def __init__(self, seed=1234):
        self.state = seed

    def next(self):
        self.state = (self.state + 0x9E3779B97F4A7C15) & MASK
        z = self.state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
        return z ^ (z >> 31)

    def uniform(self):
        # Nearest float32 of the 64-bit output, times 2^-64.
        return F(np.uint64(self.next())) * F(2.0 ** -64)

    def gaussian_pair(self):
        u1 = max(self.uniform(), F(1e-7))
        u2 = self.uniform()
        r = np.sqrt(F(-2.0) * np.log(u1))
        angle = F(6.2831855) * u2
        return r * np.cos(angle), r * np.sin(angle)


def render(spec):
    tokens = spec["tokens"]
    t = len(tokens)
    hop = spec["hop"]
    noise_w = F(spec["noise_w"])
    noise_scale = F(spec["noise_scale"])
    speed = F(spec["speed"])
    inverse_length_scale = F(1.0) / F(spec["length_scale"])

    generator = SplitMix64()
    noise = np.zeros(2 * t, dtype=np.float32)
    for i in range(0, 2 * t, 2):
        z0, z1 = generator.gaussian_pair()
        noise[i] = z0 * noise_w
        noise[i + 1] = z1 * noise_w
    mean = noise[:t]
    log_scale = np.array(tokens, dtype=np.int32).view(np.float32)

    e = (speed if speed != 0 else F(1.0)) * inverse_length_scale
    durations = []
    for i in range(t):
        v = math.exp(float(np.float32(spec["table"][i]))) * (1.0 / float(e))
        durations.append(max(int(math.ceil(v)), 1))

    generator = SplitMix64()
    latent = []
    for i in range(t):
        for _ in range(durations[i]):
            value = mean[i]
            if noise_scale > 0:
                s = np.clip(log_scale[i], F(-10), F(10))
                z0, _ = generator.gaussian_pair()
                value = mean[i] + np.exp(s) * z0 * noise_scale
            latent.append(F(value))
    latent = np.array(latent, dtype=np.float32)

    ranges = []
    start = end = left = 0
    separators = spec["separators"]
    for i in range(t):
        end += durations[i]
        if i in separators:
            ranges.append((start, end, left, durations[i + 1]))
            start, left = end, durations[i]
    ranges.append((start, end, left, 0))

    pcm = []
    frames = len(latent)
    for start, end, left, right in ranges:
        first, last = max(start - left, 0), min(end + right, frames)
        window = latent[first:last]
        flat = np.tile(window, hop)  # hop rows of the window, row by row
        offset = hop * (start - first)
        pcm.extend(flat[offset:offset + hop * (end - start)])

    def values(a):
        return " ".join([str(len(a))] + [repr(float(v)) for v in a])

    print("durations " + " ".join(str(d) for d in durations))
    print("latent " + values(latent))
    print("ranges " + " ".join("%d %d %d %d" % r for r in ranges))
    print("pcm " + values(pcm))


if __name__ == "__main__":
    for group in json.load(sys.stdin):
        render(group)
