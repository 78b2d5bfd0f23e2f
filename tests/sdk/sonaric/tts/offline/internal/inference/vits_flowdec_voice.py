"""A VITS-shaped flow and waveform decoder at test size (hop 64), with random
weights, written in the runtime's formats, and the PCM torch decodes.

Usage: vits_flowdec_voice.py FOLDER < LATENT
LATENT: "C N", the range count R and R clause ranges as start end left
right, then the C x N latent values (row by row). FOLDER receives "flowdec.param.txt" and
"flowdec.bin.raw" (plain: the caller enciphers them). The graph: one
mean-only coupling step reversed (the second half of the channels minus a
convolution of the first half, the channels then flipped), then a
convolution to 16 channels, two transposed convolutions upsampling 8 x 8
with leaky ReLUs, a convolution to one channel and tanh. Prints "pcm n
v...": each range decoded on its window (the range with its context
frames) in float64 torch, keeping the range's own samples.

Run with /usr/bin/python3.
"""
import os
import sys

import numpy as np
import torch
import torch.nn as nn

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, *[".."] * 6, "support"))

import vexa_export as vx  # noqa: E402

HOP = 64
SLOPE = 0.1


class FlowDecoder(nn.Module):
    def __init__(self, channels):
        super().__init__()
        self.half = channels // 2
        self.coupling = nn.Conv1d(self.half, channels - self.half, 3, padding=1)
        self.pre = nn.Conv1d(channels, 16, 7, padding=3)
        self.up1 = nn.ConvTranspose1d(16, 8, 16, stride=8, padding=4)
        self.up2 = nn.ConvTranspose1d(8, 4, 16, stride=8, padding=4)
        self.post = nn.Conv1d(4, 1, 7, padding=3)

    def forward(self, z):
        z0, z1 = z[:, :self.half], z[:, self.half:]
        z = torch.flip(torch.cat([z0, z1 - self.coupling(z0)], dim=1), [1])
        x = nn.functional.leaky_relu(self.pre(z), SLOPE)
        x = nn.functional.leaky_relu(self.up1(x), SLOPE)
        x = nn.functional.leaky_relu(self.up2(x), SLOPE)
        return torch.tanh(self.post(x))


def conv(name, bottom, top, m):
    return vx.Layer("Convolution1D", name, [bottom], [top],
                    {0: m.out_channels, 1: m.kernel_size[0], 2: 1, 3: 1, 4: m.padding[0], 15: m.padding[0],
                     5: 1, 6: m.weight.numel()},
                    [(m.weight.detach().float().numpy(), "float32"), (m.bias.detach().float().numpy(), "raw")])


def deconv(name, bottom, top, m):
    # torch keeps (input, output, kernel); the layer reads (output, input, kernel).
    w = m.weight.detach().float().permute(1, 0, 2).contiguous().numpy()
    return vx.Layer("Deconvolution1D", name, [bottom], [top],
                    {0: m.out_channels, 1: m.kernel_size[0], 2: 1, 3: m.stride[0], 4: m.padding[0],
                     15: m.padding[0], 5: 1, 6: w.size},
                    [(w, "float32"), (m.bias.detach().float().numpy(), "raw")])


def graph(model, channels):
    L = vx.Layer
    half = model.half
    return [
        L("Input", "latent", [], ["latent"]),
        L("Split", "split", ["latent"], ["za", "zb"]),
        L("Crop", "z0", ["za"], ["z0"], {1: 0, 3: -233, 4: half}),
        L("Crop", "z1", ["zb"], ["z1"], {1: half, 3: -233, 4: channels - half}),
        L("Split", "split_z0", ["z0"], ["z0a", "z0b"]),
        conv("coupling", "z0a", "shift", model.coupling),
        L("BinaryOp", "z1s", ["z1", "shift"], ["z1s"], {0: 1}),
        L("Concat", "cat", ["z0b", "z1s"], ["zc"], {0: 0}),
        L("Flip", "flip", ["zc"], ["zf"], {0: [0]}),
        conv("pre", "zf", "x0", model.pre),
        L("ReLU", "a0", ["x0"], ["y0"], {0: SLOPE}),
        deconv("up1", "y0", "x1", model.up1),
        L("ReLU", "a1", ["x1"], ["y1"], {0: SLOPE}),
        deconv("up2", "y1", "x2", model.up2),
        L("ReLU", "a2", ["x2"], ["y2"], {0: SLOPE}),
        conv("post", "y2", "x3", model.post),
        L("TanH", "pcm", ["x3"], ["pcm"]),
    ]


def make_model(channels):
    """The decoder with the weights of seed 65."""
    torch.manual_seed(65)
    return FlowDecoder(channels).eval()


def write_plain(folder, model, channels):
    layers = graph(model, channels)
    with open(os.path.join(folder, "flowdec.param.txt"), "w") as f:
        f.write(vx.param_text(layers))
    with open(os.path.join(folder, "flowdec.bin.raw"), "wb") as f:
        f.write(vx.weight_blob(layers))


def decode_ranges(model, latent, ranges):
    """|latent| a float64 C x N tensor, |ranges| (start, end, left, right)
    tuples: each range decoded on its window, keeping its own samples."""
    frames = latent.shape[1]
    pcm = []
    with torch.no_grad():
        for start, end, left, right in ranges:
            first, last = max(start - left, 0), min(end + right, frames)
            out = model(latent[None, :, first:last])[0, 0].numpy()
            pcm.extend(out[HOP * (start - first):HOP * (end - first)])
    return pcm


def main():
    folder = sys.argv[1]
    tokens = sys.stdin.read().split()
    channels, frames = int(tokens[0]), int(tokens[1])
    ranges = [int(t) for t in tokens[2:2 + 4 * int(tokens[2]) + 1][1:]]
    values = np.array([float(t) for t in tokens[3 + len(ranges):]], dtype=np.float32)
    latent = torch.tensor(values.reshape(channels, frames), dtype=torch.float64)
    model = make_model(channels)
    write_plain(folder, model, channels)
    pcm = decode_ranges(model.double(), latent, [ranges[i:i + 4] for i in range(0, len(ranges), 4)])
    print("pcm " + " ".join([str(len(pcm))] + [repr(float(np.float32(v))) for v in pcm]))


if __name__ == "__main__":
    main()
