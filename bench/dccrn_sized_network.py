"""A network of the DCCRN noise filter's blob contract at the size its state
shapes imply, for ains_bench: a causal convolutional encoder whose states
are the convolutions' previous input hops, a bidirectional GRU of 144 (its
state the 1x2x144 one), and a decoder of convolutions and transposed
convolutions back to 72 band gains. Random weights.

  dccrn_sized_network.py write FOLDER
      FOLDER receives "net.param.txt" and "net.bin.raw" (plain, as
      dccrn_network.py writes them).
  dccrn_sized_network.py bench < frames
      As dccrn_network.py bench: PyTorch's CPU microseconds per frame over
      the features the filter fed, eager and traced.
  dccrn_sized_network.py run FOLDER < cases
      As dccrn_network.py run, with this network (to check it on the
      runtime with the DCCRN network test).

Layers (channels, hops x bins), every convolution 3 bins wide:
  features and history (1, 3x72) -> conv 1->24 (3x3) -> e0 (24, 1x72)
  [state 0 | e0] -> conv 24->24 (2x3, stride 2 in bins) -> e1 (24, 1x36)
  [state 1 | e1] -> conv 24->48 (2x3, stride 2) -> e2 (48, 1x18)
  [state 2 | e2] -> conv 48->96 (2x3) -> e3 (96, 1x18)
  [state 4 | e3] -> conv 96->96 (2x3) -> e4 -> GRU 1728->144 both ways
      (state 3) -> inner product 288->1728 + e3 -> d0 (96, 1x18)
  [state 5 | d0] -> conv 96->48 (2x3) -> transposed 48->48 (1x4, stride 2)
      -> d1 (48, 1x36)
  [state 6 | d1] -> conv 48->24 (2x3) -> transposed 24->24 (1x4, stride 2)
      -> d2 (24, 1x72)
  [state 7 | d2] -> conv 24->24 (3x3) -> conv 24->1 (1x1) -> sigmoid: gains
ReLU after every convolution but the last; about 2.2 million weights. New
states are the hops each convolution reads next time (the last two for
state 7); filler scalings (by 1 + 1/64) put them on the filter's blob
numbers.

Run with /usr/bin/python3.
"""
import os
import sys

import numpy as np
import torch
import torch.nn.functional as F

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "sdk", "common", "vexa_inference"))
import dccrn_network as base  # noqa: E402
from df2_networks import Net  # noqa: E402

BANDS = base.BANDS


class SizedNet(Net):
    def conv_strided(self, blob, weight, bias, stride):
        out, _, kh, kw = weight.shape
        pad = kw // 2
        value = F.conv2d(blob[1][None], weight, bias, stride=(1, stride), padding=(0, pad))[0]
        params = {0: out, 1: kw, 11: kh, 3: stride, 4: pad, 15: pad, 14: 0, 16: 0, 5: 1,
                  6: weight.numel()}
        return self.emit("Convolution", [blob], [value], params,
                         [(weight.numpy(), "float32"), (bias.numpy(), "raw")])[0]

    def up(self, blob, weight, bias):
        # Transposed 1x4, stride 2, one bin cropped on each side: twice the
        # bins. torch keeps (input, output, kh, kw); the layer (output, input).
        value = F.conv_transpose2d(blob[1][None], weight, bias, stride=(1, 2), padding=(0, 1))[0]
        ours = weight.permute(1, 0, 2, 3).contiguous()
        params = {0: ours.shape[0], 1: 4, 11: 1, 3: 2, 13: 1, 4: 1, 15: 1, 14: 0, 16: 0, 5: 1,
                  6: ours.numel()}
        return self.emit("Deconvolution", [blob], [value], params,
                         [(ours.numpy(), "float32"), (bias.numpy(), "raw")])[0]

    def gru_both(self, sequence, state, weights):
        h = weights[1].shape[1]
        if len(weights) == 8:
            cell = torch.nn.GRU(weights[0].shape[1], weights[1].shape[1], bidirectional=True)
            with torch.no_grad():
                for suffix, (w_ih, w_hh, b_ih, b_hh) in (("", weights[:4]),
                                                         ("_reverse", weights[4:8])):
                    getattr(cell, "weight_ih_l0" + suffix).copy_(w_ih)
                    getattr(cell, "weight_hh_l0" + suffix).copy_(w_hh)
                    getattr(cell, "bias_ih_l0" + suffix).copy_(b_ih)
                    getattr(cell, "bias_hh_l0" + suffix).copy_(b_hh)
            weights.append(cell.requires_grad_(False))
        with torch.no_grad():
            out, final = weights[8](sequence[1], state[1])
        written = []
        if self.layers is not None:
            directions = [weights[:4], weights[4:8]]
            w_ih = torch.stack([d[0] for d in directions])
            w_hh = torch.stack([d[1] for d in directions])
            rows = torch.stack([torch.stack([b_ih[:h] + b_hh[:h], b_ih[h:2 * h] + b_hh[h:2 * h],
                                             b_ih[2 * h:], b_hh[2 * h:]])
                                for _, _, b_ih, b_hh in directions])
            written = [(w_ih.numpy(), "float32"), (rows.numpy(), "float32"),
                       (w_hh.numpy(), "float32")]
        return self.emit("GRU", [sequence, state], [out, final],
                         {0: h, 1: 2 * weights[0].numel(), 2: 2}, written)


def make_weights(seed):
    g = torch.Generator().manual_seed(seed)

    def u(*shape, fan_in):
        return ((torch.rand(*shape, generator=g) * 2 - 1) / np.sqrt(fan_in)).float()

    def conv(out, inp, kh, kw):
        return (u(out, inp, kh, kw, fan_in=inp * kh * kw), u(out, fan_in=inp * kh * kw))

    w = {"enc0": conv(24, 1, 3, 3), "enc1": conv(24, 24, 2, 3), "enc2": conv(48, 24, 2, 3),
         "enc3": conv(96, 48, 2, 3), "enc4": conv(96, 96, 2, 3), "dec0": conv(48, 96, 2, 3),
         "dec1": conv(24, 48, 2, 3), "dec2": conv(24, 24, 3, 3), "head": conv(1, 24, 1, 1),
         "up0": (u(48, 48, 1, 4, fan_in=96), u(48, fan_in=96)),
         "up1": (u(24, 24, 1, 4, fan_in=48), u(24, fan_in=48)),
         "expand": (u(1728, 288, fan_in=288), u(1728, fan_in=288))}
    gru = []
    for _ in range(2):
        gru += [u(432, 1728, fan_in=1728), u(432, 144, fan_in=144), u(432, fan_in=144),
                u(432, fan_in=144)]
    w["gru"] = gru
    return w


def forward(w, features, history, states, layers=None):
    """As dccrn_network.forward: one frame, the new states and the gains."""
    g = SizedNet(layers)
    feats = g.input(features, {0: BANDS})
    hist = g.input(history, {0: BANDS, 1: 2})
    inputs = []
    for (c, h, wd), _ in base.STATES:
        inputs.append(g.input(states[len(inputs)], {0: wd, 1: h} if c == 1 else
                              {0: wd, 1: h, 2: c}))

    def relu_conv(blob, name, stride=1):
        return g.relu(g.conv_strided(blob, *w[name], stride))

    frames = g.emit("Concat", [hist, g.shaped(feats, (1, BANDS))],
                    [torch.cat([history, features[None]])], {0: 0})[0]
    new_0, e0 = g.split(relu_conv(g.shaped(frames, (1, 3, BANDS)), "enc0"))
    e1, new_1 = g.split(g.scale(relu_conv(g.concat_rows(inputs[0], e0), "enc1", 2)))
    e2, new_2 = g.split(g.scale(g.scale(relu_conv(g.concat_rows(inputs[1], e1), "enc2", 2))))
    e3 = relu_conv(g.concat_rows(inputs[2], e2), "enc3")
    to_enc4, to_state_4, skip = g.emit("Split", [e3], [e3[1]] * 3)
    e4 = relu_conv(g.concat_rows(inputs[4], to_enc4), "enc4")
    for _ in range(3):
        e4 = g.scale(e4)
    out, new_3 = g.gru_both(g.shaped(e4, (1, 1728)), inputs[3], w["gru"])
    d0 = g.add(g.shaped(g.inner_product(out, *w["expand"]), (96, 1, 18)), skip)
    d0, to_state_5 = g.split(d0)
    new_4 = g.scale(to_state_4)
    d1 = g.relu(g.up(relu_conv(g.concat_rows(inputs[5], d0), "dec0"), *w["up0"]))
    new_5 = g.scale(g.scale(g.scale(to_state_5)))
    d1, to_state_6 = g.split(d1)
    d2 = g.relu(g.up(relu_conv(g.concat_rows(inputs[6], d1), "dec1"), *w["up1"]))
    new_6 = g.scale(g.scale(to_state_6))
    joined, to_state_7 = g.split(g.concat_rows(inputs[7], d2))
    head = g.conv_strided(relu_conv(joined, "dec2"), *w["head"], 1)
    head = g.scale(g.scale(head))
    _, new_7 = g.slice_rows(to_state_7, 1)
    band = g.unary("Sigmoid", head, torch.sigmoid)
    new = [new_0, new_1, new_2, new_3, new_4, new_5, new_6, new_7]
    for (_, target), blob in zip(base.STATES, new):
        assert blob[0] == "b%d" % target, (blob[0], target)
    assert band[0] == "b%d" % base.GAINS_BLOB, band[0]
    return [b[1] for b in new], band[1].reshape(-1)


def write(folder):
    layers = []
    features, history, states = base.zero_inputs()
    forward(make_weights(66), features, history, states, layers)
    with open(os.path.join(folder, "net.param.txt"), "w") as f:
        f.write(base.vx.param_text(layers))
    with open(os.path.join(folder, "net.bin.raw"), "wb") as f:
        f.write(base.vx.weight_blob(layers))


if __name__ == "__main__":
    # The modes of dccrn_network.py over this network.
    base.forward = forward
    base.make_weights = make_weights
    if sys.argv[1] == "write":
        write(sys.argv[2])
    elif sys.argv[1] == "bench":
        base.bench()
    else:
        base.run(sys.argv[2])
