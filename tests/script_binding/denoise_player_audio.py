"""Audio of the denoise player's script tests, and its measure.

  python3 denoise_player_audio.py make FOLDER
      writes into FOLDER: clean.wav (espeak-ng speech, 48000 Hz mono 16-bit),
      noisy.wav (the same speech with sox's pink noise added, on both
      channels of a 48000 Hz stereo file), noisy.mp3 and
      noisy.m4a (noisy.wav encoded by ffmpeg), notes.txt (no audio), and
      prints {"inputSegSnr": dB, "durationMs": ms} as JSON.

  python3 denoise_player_audio.py measure CLEAN PLAYED [OFFSET]
      PLAYED is the stand-in speaker's WAV file; the samples from byte
      OFFSET of its data on are what one playback played. Prints JSON:
      {"segSnr": dB against CLEAN, "samples": how many were found}.

  python3 denoise_player_audio.py same NOISY PLAYED [OFFSET]
      prints {"equal": true|false, "compared": n}: whether the played
      samples (the first channel) are NOISY's own, sample for sample,
      wherever both have them.

Played audio may hold stretches of silence that the input does not have:
the stand-in speaker plays a silent 10 ms step whenever the player had
nothing ready (the background-music service decodes at about twice real
time, so a speaker faster than that outruns it; a late machine does the
same). The played audio is therefore lined up with the input half a second
at a time (see line_up), not once for the whole file. "same" also takes
every all-zero 10 ms step out of the played audio first (the noisy input
never has one); "measure" cannot, since the denoiser itself may silence
whole steps, and wants a speaker that does not outrun the player.

The measure is the segmental SNR: 20 ms frames, each frame's SNR clamped to
[-10, 35] dB, averaged over the frames of speech (frames of the clean
reference within 40 dB of its loudest frame). The played audio is scaled by
the least-squares gain against the reference first, so that a level change
is not counted as noise.
"""

import json
import subprocess
import sys
import wave

import numpy as np
from scipy import signal

RATE = 48000
FRAME = RATE // 50
# Lined up block by block (see line_up), each looked for this far around.
BLOCK = RATE // 2
# The speaker's steps.
STEP = RATE // 100
SEARCH = RATE // 2
TEXT = "The quick brown fox jumps over the lazy dog."


def read_wav(path, offset=0):
    with wave.open(path, "rb") as wav:
        channels = wav.getnchannels()
        rate = wav.getframerate()
        assert wav.getsampwidth() == 2, "16-bit samples expected"
    with open(path, "rb") as f:
        data = f.read()
    start = data.index(b"data") + 8 + offset
    raw = data[start:]
    raw = raw[: len(raw) // (2 * channels) * 2 * channels]
    samples = np.frombuffer(raw, dtype="<i2").reshape(-1, channels)
    return samples[:, 0].astype(np.float64), rate


def write_wav(path, samples, channels=1):
    pcm = np.clip(np.round(samples), -32768, 32767).astype("<i2")
    with wave.open(path, "wb") as wav:
        wav.setnchannels(channels)
        wav.setsampwidth(2)
        wav.setframerate(RATE)
        wav.writeframes(np.repeat(pcm, channels).tobytes())


def without_silent_steps(played):
    steps = len(played) // STEP
    frames = played[: steps * STEP].reshape(steps, STEP)
    return frames[np.any(frames != 0, axis=1)].reshape(-1)


def line_up(reference, played):
    """|played| lined up with |reference|: an array as long as |reference|
    (zeros where nothing was played), and how many samples were found.

    One lag for the whole file would not do: a stretch of silence that the
    speaker played because the player was late shifts what follows. Each
    BLOCK of the reference is therefore looked for on its own, near where
    the previous one was found."""
    lined = np.zeros(len(reference))
    found = 0
    # The first lag comes from the whole file.
    correlation = signal.correlate(played, reference, mode="full", method="fft")
    lag = int(np.argmax(correlation)) - (len(reference) - 1)
    for start in range(0, len(reference), BLOCK):
        block = reference[start:start + BLOCK]
        low = start + lag - SEARCH
        high = start + lag + len(block) + SEARCH
        # A block is looked for only where the played audio holds all of its
        # search window; otherwise (the file's ends, a silent block) it keeps
        # the lag of the block before.
        if np.any(block) and low >= 0 and high <= len(played):
            local = signal.correlate(played[low:high], block, mode="valid", method="fft")
            lag = low + int(np.argmax(local)) - start
        first = max(start + lag, 0)
        last = min(start + lag + len(block), len(played))
        if last > first:
            lined[first - lag:last - lag] = played[first:last]
            found += last - first
    return lined, found


def seg_snr(reference, played):
    gain = np.dot(reference, played) / max(np.dot(played, played), 1e-9)
    error = reference - gain * played
    frames = len(reference) // FRAME
    ref = reference[: frames * FRAME].reshape(frames, FRAME)
    err = error[: frames * FRAME].reshape(frames, FRAME)
    ref_energy = np.sum(ref ** 2, axis=1)
    err_energy = np.sum(err ** 2, axis=1)
    speech = ref_energy > ref_energy.max() * 1e-4
    snr = 10 * np.log10(np.maximum(ref_energy[speech], 1e-9) / np.maximum(err_energy[speech], 1e-9))
    return float(np.mean(np.clip(snr, -10, 35)))


def make(folder):
    run = lambda *command: subprocess.run(command, check=True, capture_output=True)
    run("espeak-ng", "-s", "150", "-w", f"{folder}/speech.wav", TEXT)
    run("sox", "-R", f"{folder}/speech.wav", "-r", str(RATE), "-b", "16", f"{folder}/clean.wav",
        "norm", "-6", "pad", "0.3", "0.3")
    clean, _ = read_wav(f"{folder}/clean.wav")
    seconds = len(clean) / RATE
    run("sox", "-R", "-n", "-r", str(RATE), "-b", "16", "-c", "1", f"{folder}/noise.wav",
        "synth", f"{seconds}", "pinknoise", "vol", "0.08")
    noise, _ = read_wav(f"{folder}/noise.wav")
    noisy = clean + noise[: len(clean)]
    # Stereo at the service's own rate: decoded, it is these very samples.
    write_wav(f"{folder}/noisy.wav", noisy, channels=2)
    for extension, codec in (("mp3", "libmp3lame"), ("m4a", "aac")):
        run("ffmpeg", "-v", "error", "-y", "-i", f"{folder}/noisy.wav", "-c:a", codec, "-b:a",
            "192k", f"{folder}/noisy.{extension}")
    with open(f"{folder}/notes.txt", "w") as f:
        f.write("not audio\n")
    noisy, _ = read_wav(f"{folder}/noisy.wav")
    print(json.dumps({"inputSegSnr": seg_snr(clean, noisy), "durationMs": int(seconds * 1000)}))


def measure(clean_path, played_path, offset):
    clean, _ = read_wav(clean_path)
    played, rate = read_wav(played_path, offset)
    assert rate == RATE, f"the speaker plays at {rate} Hz"
    lined, found = line_up(clean, played)
    print(json.dumps({"segSnr": seg_snr(clean, lined), "samples": found}))


def same(noisy_path, played_path, offset):
    noisy, _ = read_wav(noisy_path)
    played, _ = read_wav(played_path, offset)
    lined, found = line_up(noisy, without_silent_steps(played))
    # Blocks not found stay zero in |lined|.
    heard = lined != 0
    print(json.dumps({"equal": bool(np.array_equal(noisy[heard], lined[heard])),
                      "compared": found}))


if __name__ == "__main__":
    command = sys.argv[1]
    if command == "make":
        make(sys.argv[2])
    elif command == "measure":
        measure(sys.argv[2], sys.argv[3], int(sys.argv[4]) if len(sys.argv) > 4 else 0)
    elif command == "same":
        same(sys.argv[2], sys.argv[3], int(sys.argv[4]) if len(sys.argv) > 4 else 0)
    else:
        sys.exit(f"unknown command {command}")
