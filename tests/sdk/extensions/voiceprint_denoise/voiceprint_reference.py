#!/usr/bin/python3
"""Test material of the voiceprint filter, and numpy's results for it.

  voiceprint_reference.py voices FOLDER
      Writes two synthetic speakers as 16 kHz mono 16-bit WAV files:
      "target.wav" (4 s, for enrolment), "stream.wav" (9 s: 3 s of the
      target, 3 s of the other speaker, 3 s of the target, each stretch cut
      from a different part of its speaker's signal than the enrolment) and
      "other.wav" (4 s). The target is a 120 Hz harmonic voice (harmonics up
      to 1.8 kHz, falling 6 dB per octave), the other speaker band noise of
      2 to 6 kHz; each is amplitude-modulated (4 Hz and 3 Hz) between 0.1
      and 1 of its peak.
  voiceprint_reference.py model FOLDER [OUT_WIDTH]
      Writes the plain files of the test speaker network: "speaker.param.txt"
      (its parameter blocks scrambled as stored files have them) and
      "speaker.bin.raw" (the 32-byte prefix of a weight file, no weights);
      the caller enciphers them. The network: Input (80 x frames) ->
      "torch.std" over frames -> Padding on the right to OUT_WIDTH (192) ->
      out.
  voiceprint_reference.py fbank IN OUT
      IN: 16-bit little-endian mono samples. OUT: the log-mel features of
      the filterbank (frames x 80, float64, before mean normalisation),
      computed in float64 from the formulas.
  voiceprint_reference.py embed IN
      Prints the test network's embedding of IN (as for fbank) in float64
      hexadecimal: the spread (unbiased) of each mean-normalised feature bin
      over the frames, then zeros up to 192 values; nothing without a frame.
  voiceprint_reference.py melbin HZ
      Prints the mel filter whose weight is largest at the FFT bin of HZ.
"""
import os
import struct
import sys
import wave

import numpy as np

RATE = 16000
FRAME = 400
SHIFT = 160
FFT = 512
BINS = 80
LOW_HZ = 20.0
HIGH_HZ = 8000.0
FLOOR = 1.1920929e-7
PREEMPH = 0.97
EMBEDDING = 192
SCRAMBLE_SEED = 0x5A
PARAM_MAGIC = 7767517
MODEL_PREFIX = 32


def mel(f):
    return 1127.0 * np.log(1.0 + f / 700.0)


def mel_banks():
    low, high = mel(LOW_HZ), mel(HIGH_HZ)
    step = (high - low) / (BINS + 1)
    points = low + step * np.arange(BINS + 2)
    v = mel(np.arange(FFT // 2 + 1) * RATE / FFT)
    banks = np.zeros((BINS, FFT // 2 + 1))
    for m in range(BINS):
        left, centre, right = points[m], points[m + 1], points[m + 2]
        inside = (v > left) & (v < right)
        rising = inside & (v <= centre)
        falling = inside & (v > centre)
        banks[m, rising] = (v[rising] - left) / (centre - left)
        banks[m, falling] = (right - v[falling]) / (right - centre)
    return banks


def fbank(samples):
    x = samples.astype(np.float64) / 32768.0
    n = 0 if len(x) < FRAME else (len(x) - FRAME) // SHIFT + 1
    k = np.arange(FRAME)
    window = (0.5 - 0.5 * np.cos(2 * np.pi * k / (FRAME - 1))) ** 0.85
    banks = mel_banks()
    out = np.zeros((n, BINS))
    for i in range(n):
        y = x[i * SHIFT:i * SHIFT + FRAME].copy()
        y -= y.mean()
        y[1:] = y[1:] - PREEMPH * y[:-1]
        y[0] -= PREEMPH * y[0]
        padded = np.zeros(FFT)
        padded[:FRAME] = y * window
        spectrum = np.fft.fft(padded)[:FFT // 2 + 1]
        power = spectrum.real ** 2 + spectrum.imag ** 2
        out[i] = np.log(np.maximum(banks @ power, FLOOR))
    return out


def embed(samples):
    feats = fbank(samples)
    if len(feats) == 0:
        return np.zeros(0)
    feats = feats - feats.mean(axis=0)
    spread = feats.std(axis=0, ddof=1) if len(feats) > 1 else np.zeros(BINS)
    return np.concatenate([spread, np.zeros(EMBEDDING - BINS)])


def envelope(n, hz, phase):
    t = np.arange(n) / RATE
    return 0.55 + 0.45 * np.sin(2 * np.pi * hz * t + phase)


def target_voice(n, start):
    t = (np.arange(n) + start) / RATE
    voice = np.zeros(n)
    for h in range(1, 8):
        voice += np.sin(2 * np.pi * 120.0 * h * t + 0.7 * h * h) / h
    return voice / np.abs(voice).max() * envelope(n, 4.0, start / RATE * 8.0)


def other_voice(n, seed):
    noise = np.random.default_rng(seed).standard_normal(n)
    spectrum = np.fft.rfft(noise)
    f = np.fft.rfftfreq(n, 1.0 / RATE)
    spectrum[(f < 2000) | (f > 6000)] = 0
    band = np.fft.irfft(spectrum, n)
    return band / np.abs(band).max() * envelope(n, 3.0, seed)


def pcm(signal, peak=12000):
    return np.round(signal * peak).astype('<i2')


def write_wav(path, samples):
    with wave.open(path, 'wb') as f:
        f.setnchannels(1)
        f.setsampwidth(2)
        f.setframerate(RATE)
        f.writeframes(samples.tobytes())


def cmd_voices(folder):
    s = 3 * RATE
    write_wav(os.path.join(folder, 'target.wav'), pcm(target_voice(4 * RATE, 0)))
    write_wav(os.path.join(folder, 'other.wav'), pcm(other_voice(4 * RATE, 1)))
    stream = np.concatenate([pcm(target_voice(s, 5 * RATE)), pcm(other_voice(s, 2)),
                             pcm(target_voice(s, 9 * RATE))])
    write_wav(os.path.join(folder, 'stream.wav'), stream)


def scramble(text):
    key = SCRAMBLE_SEED
    out = bytearray()
    for c in text.encode('ascii'):
        out.append((c * 7 + 3) & 0xFF)
        out.append(c ^ key)
        key = (key + 1) & 0xFF
    return out.hex().upper()


def cmd_model(folder, out_width):
    padding = scramble('0=0 1=0 2=0 3=%d 4=0 5=0' % (out_width - BINS))
    lines = [str(PARAM_MAGIC), '3 3', 'Input data 0 1 data', 'torch.std std 1 1 data spread',
             'Padding pad 1 1 spread out =%d %s' % (len(padding), padding)]
    with open(os.path.join(folder, 'speaker.param.txt'), 'w') as f:
        f.write('\n'.join(lines) + '\n')
    with open(os.path.join(folder, 'speaker.bin.raw'), 'wb') as f:
        f.write(b'P' * MODEL_PREFIX)


def read_samples(path):
    with open(path, 'rb') as f:
        return np.frombuffer(f.read(), dtype='<i2')


def main():
    command, args = sys.argv[1], sys.argv[2:]
    if command == 'voices':
        cmd_voices(args[0])
    elif command == 'model':
        cmd_model(args[0], int(args[1]) if len(args) > 1 else EMBEDDING)
    elif command == 'fbank':
        with open(args[1], 'wb') as f:
            f.write(fbank(read_samples(args[0])).astype('<f8').tobytes())
    elif command == 'embed':
        print(embed(read_samples(args[0])).astype('<f8').tobytes().hex())
    elif command == 'melbin':
        bin_index = int(round(float(args[0]) * FFT / RATE))
        print(int(np.argmax(mel_banks()[:, bin_index])))
    else:
        sys.exit(__doc__)


if __name__ == '__main__':
    main()
