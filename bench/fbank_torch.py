#!/usr/bin/python3
"""The voiceprint filter's filterbank of a 1 s window in PyTorch, on one
thread, for comparison with voiceprint_bench's BM_FbankOneSecond: the same
frames (400 samples every 160, DC removed, pre-emphasis 0.97, Hann window to
the power 0.85, 512-point FFT, 80 mel filters from 20 Hz to 8 kHz, floored
natural log), with torch.stft and a mel matrix.

    bench/fbank_torch.py [--runs N]
"""
import argparse
import math
import time

import torch


def mel(f):
    return 1127.0 * math.log(1.0 + f / 700.0)


def mel_matrix():
    low, high = mel(20.0), mel(8000.0)
    step = (high - low) / 81
    banks = torch.zeros(80, 257)
    for j in range(257):
        v = mel(j * 16000.0 / 512)
        for m in range(80):
            left, centre, right = low + m * step, low + (m + 1) * step, low + (m + 2) * step
            if left < v < right:
                banks[m, j] = (v - left) / (centre - left) if v <= centre else (right - v) / (right - centre)
    return banks


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--runs', type=int, default=2000)
    args = parser.parse_args()
    torch.set_num_threads(1)
    x = torch.randn(16000) * 0.1
    # The frame's window, zero over the FFT's padding.
    window = torch.cat([torch.hann_window(400, periodic=False).pow(0.85), torch.zeros(112)])
    banks = mel_matrix()

    def features():
        frames = x.unfold(0, 400, 160)
        frames = frames - frames.mean(dim=1, keepdim=True)
        frames = torch.cat([frames[:, :1] * 0.03, frames[:, 1:] - 0.97 * frames[:, :-1]], dim=1)
        # One frame per stft hop: the frames, padded to 512, laid end to end.
        padded = torch.nn.functional.pad(frames, (0, 112))
        spectrum = torch.stft(padded.reshape(-1), 512, hop_length=512, win_length=512,
                              window=window, center=False, return_complex=True)
        power = spectrum.abs().pow(2)
        return torch.log(torch.clamp(banks @ power, min=1.1920929e-7))

    for _ in range(50):
        features()
    start = time.perf_counter()
    for _ in range(args.runs):
        features()
    elapsed = (time.perf_counter() - start) / args.runs
    print(f'torch {torch.__version__}, 1 thread: {elapsed * 1e6:.1f} us per 1 s window '
          f'({features().shape[1]} frames)')


if __name__ == '__main__':
    main()
