"""A speaker network of the shape the voiceprint filter's model has, built
with PyTorch, its files written with vexa_export, and its PyTorch forward.

  speaker_network.py write FOLDER FRAMES [SIZE]
      FOLDER receives "net.param.txt" and "net.bin.raw" (plain: the caller
      enciphers them, the weight blob without the stored files' prefix) of
      the network for FRAMES feature rows, or for any number of rows when
      FRAMES is 0 (its context is then the mean alone). SIZE "test" (the
      default) or "full" (see SIZES). Each FOLDER/features<suffix>.f32
      holds the mean-normalised features the extractor feeds (80 per row,
      little-endian float32, row after row); FOLDER/expected<suffix>.f32
      receives the 192-value embedding of PyTorch's forward of the same
      network on them.
  speaker_network.py time FOLDER FRAMES SIZE RUNS
      Prints the mean seconds of one PyTorch forward on one thread, over
      RUNS forwards of FOLDER/features.f32.

The graph, on the extractor's blob contract (one input of 80 mel bins by
FRAMES rows, one output of 192 values):
  head: the features turned to 80 x FRAMES (Permute) and taken as a one-
    channel image (Reshape); a 3x3 convolution, a residual block whose two
    paths halve the mel axis (3x3, 3x3 / 1x1 with stride 2 on it, each with
    BatchNorm, summed by BinaryOp), another 3x3 halving it; each convolution
    followed by BatchNorm and ReLU; channels and mel rows folded into the
    rows of a 2-D blob (Reshape).
  frame layer: a 1-D convolution of kernel 5 with BatchNorm and ReLU.
  dense block: per layer BatchNorm, ReLU, a 1x1 bottleneck, BatchNorm, ReLU,
    then a gated 1-D convolution: its gate is the sigmoid of two 1x1
    convolutions over the context, which is the mean over all frames
    (Reduction) plus the average over each half of the frames (Pooling1D,
    spread back over the frames by Reshape, Tile, Reshape); the gated
    output (BinaryOp) joins the layer's input (Concat). The local
    convolution of the second layer is dilated.
  transit: BatchNorm, ReLU, 1x1 convolution; then BatchNorm and ReLU.
  statistics: the mean (Reduction) and the standard deviation ("torch.std"
    over the frames after a Permute) of every row, joined (Concat), then an
    InnerProduct to 192 values and a BatchNorm without affine terms.
A blob read by several layers goes through a Split. The segment length
(half the frames) makes the network one for FRAMES rows, as a traced export
is; the reshapes take the frame count from their input. Run with
/usr/bin/python3.
"""
import os
import sys
import time

import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "support"))
import vexa_export as vx  # noqa: E402

MEL_BINS = 80
EMBEDDING = 192
# head channels, frame-layer channels, dense-block bottleneck and growth,
# dense layers. "full" is of a realistic size for a speaker model (1.43
# million weights); "test" (88 thousand) keeps the sanitizer runs quick.
SIZES = {"test": (8, 64, 32, 16, 2), "full": (32, 128, 128, 32, 12)}
SEED = 66


class Graph(vx.TracedGraph):
    """Torch values with the layers that compute them: each op returns its
    top blobs as (name, value), and appends its layer when `layers` is a
    list. Values keep the runtime's axis order: (h, w) or (c, h, w)."""

    def one(self, kind, bottoms, value, params=None, weights=()):
        return self.emit(kind, bottoms, [value], params, weights)[0]

    def input(self, value, any_height):
        hint = {0: value.shape[1]} if any_height else {0: value.shape[1], 1: value.shape[0]}
        return self.one("Input", [], value, hint)

    def split(self, blob, count=2):
        return self.emit("Split", [blob], [blob[1]] * count)

    def transpose(self, blob):
        return self.one("Permute", [blob], blob[1].t().contiguous(), {0: 1})

    def reshape(self, blob, shape, same_width=False):
        # (w,), (h, w) or (c, h, w); -1 infers; same_width keeps the input's
        # w (0).
        value = blob[1].reshape(shape)
        params = {i: extent for i, extent in enumerate(reversed(shape))}
        if same_width:
            params[0] = 0
        return self.one("Reshape", [blob], value, params)

    def conv2d(self, blob, weight, stride_h=1):
        kh, kw = (int(v) for v in weight.shape[2:])
        value = F.conv2d(blob[1][None], weight, stride=(stride_h, 1),
                         padding=(kh // 2, kw // 2))[0]
        params = {0: weight.shape[0], 1: kw, 11: kh, 3: 1, 13: stride_h, 4: kw // 2,
                  15: kw // 2, 14: kh // 2, 16: kh // 2, 5: 0, 6: weight.numel()}
        return self.one("Convolution", [blob], value, params, [(weight.numpy(), "float32")])

    def conv1d(self, blob, weight, bias=None, dilation=1):
        k = int(weight.shape[2])
        pad = dilation * (k - 1) // 2
        value = F.conv1d(blob[1][None], weight, bias, padding=pad, dilation=dilation)[0]
        params = {0: weight.shape[0], 1: k, 2: dilation, 3: 1, 4: pad, 15: pad,
                  5: int(bias is not None), 6: weight.numel()}
        arrays = [(weight.numpy(), "float32")] + ([(bias.numpy(), "raw")] if bias is not None
                                                  else [])
        return self.one("Convolution1D", [blob], value, params, arrays)

    def batch_norm(self, blob, stats, eps=1e-5):
        gamma, beta, mean, var = stats
        value = F.batch_norm(blob[1][None], mean, var, gamma, beta, False, 0.0, eps)[0]
        return self.one("BatchNorm", [blob], value, {0: mean.numel(), 1: eps},
                        [(gamma.numpy(), "raw"), (mean.numpy(), "raw"), (var.numpy(), "raw"),
                         (beta.numpy(), "raw")])

    def relu(self, blob):
        return self.one("ReLU", [blob], torch.relu(blob[1]))

    def sigmoid(self, blob):
        return self.one("Sigmoid", [blob], torch.sigmoid(blob[1]))

    def add(self, a, b):
        return self.one("BinaryOp", [a, b], a[1] + b[1], {0: 0})

    def mul(self, a, b):
        return self.one("BinaryOp", [a, b], a[1] * b[1], {0: 2})

    def mean_over_frames(self, blob, keep):
        # Reduction 3 (mean) over the last axis, axes in the current format.
        return self.one("Reduction", [blob], blob[1].mean(-1, keepdim=keep),
                        {0: 3, 1: 0, 3: [-1], 4: int(keep), 5: 1})

    def average_pool(self, blob, length):
        return self.one("Pooling1D", [blob], F.avg_pool1d(blob[1][None], length, length)[0],
                        {0: 1, 1: length, 2: length, 3: 0, 14: 0, 5: 1})

    def tile_width(self, blob, count):
        return self.one("Tile", [blob], blob[1].repeat(1, 1, count), {2: [1, 1, count]})

    def concat(self, blobs):
        return self.one("Concat", blobs, torch.cat([b[1] for b in blobs], 0), {0: 0})

    def std_over_rows(self, blob):
        # "torch.std" folds the rows of a 2-D blob into one: w x 1 x 1.
        return self.one("torch.std", [blob], blob[1].std(0)[None, None, :])

    def inner_product(self, blob, weight, bias):
        return self.one("InnerProduct", [blob], F.linear(blob[1].reshape(-1), weight, bias),
                        {0: bias.numel(), 1: 1, 2: weight.numel()},
                        [(weight.numpy(), "float32"), (bias.numpy(), "raw")])


class Weights:
    """Seeded random weights, drawn in the order the forward asks for them
    and kept, so that later forwards (rewind first) reuse them: convolutions
    uniform with the variance ReLU networks keep, BatchNorm statistics near
    the identity so that activations keep their scale."""

    def __init__(self, seed):
        self.g = torch.Generator().manual_seed(seed)
        self.drawn = []
        self.next = 0

    def rewind(self):
        self.next = 0

    def _keep(self, make):
        if self.next == len(self.drawn):
            self.drawn.append(make())
        self.next += 1
        return self.drawn[self.next - 1]

    def _uniform(self, shape, scale):
        return ((torch.rand(*shape, generator=self.g) * 2 - 1) * scale).float()

    def uniform(self, *shape, scale=1.0):
        return self._keep(lambda: self._uniform(shape, scale))

    def conv(self, *shape):
        fan_in = int(np.prod(shape[1:]))
        return self.uniform(*shape, scale=np.sqrt(6.0 / fan_in))

    def bn(self, n, affine=True):
        def make():
            variance = 0.5 + torch.rand(n, generator=self.g)
            if not affine:
                return (torch.ones(n), torch.zeros(n), self._uniform((n,), 0.2), variance)
            return (1.0 + self._uniform((n,), 0.2), self._uniform((n,), 0.1),
                    self._uniform((n,), 0.2), variance)
        return self._keep(make)


def forward(features, size, w, any_frames, layers=None):
    """The embedding (192,) of features (frames, 80) with the weights of
    `w`, by the network for any frame count or for this one; appends the
    layers to `layers` when given."""
    head, frame_channels, bottleneck, growth, dense_layers = size
    frames = int(features.shape[0])
    segment = frames // 2
    w.rewind()
    g = Graph(layers)

    def conv_bn_relu(blob, channels_in, channels_out, stride_h=1):
        blob = g.conv2d(blob, w.conv(channels_out, channels_in, 3, 3), stride_h)
        return g.relu(g.batch_norm(blob, w.bn(channels_out)))

    x = g.reshape(g.transpose(g.input(features, any_frames)), (1, MEL_BINS, frames),
                  same_width=True)
    x = conv_bn_relu(x, 1, head)
    main, shortcut = g.split(x)
    main = conv_bn_relu(main, head, head, stride_h=2)
    main = g.batch_norm(g.conv2d(main, w.conv(head, head, 3, 3)), w.bn(head))
    shortcut = g.batch_norm(g.conv2d(shortcut, w.conv(head, head, 1, 1), 2), w.bn(head))
    x = g.relu(g.add(main, shortcut))
    x = conv_bn_relu(x, head, head, stride_h=2)
    rows = head * MEL_BINS // 4
    x = g.reshape(x, (rows, frames), same_width=True)

    x = g.conv1d(x, w.conv(frame_channels, rows, 5))
    x = g.relu(g.batch_norm(x, w.bn(frame_channels)))
    channels = frame_channels
    for layer in range(dense_layers):
        x, kept = g.split(x)
        h = g.relu(g.batch_norm(x, w.bn(channels)))
        h = g.conv1d(h, w.conv(bottleneck, channels, 1))
        h = g.relu(g.batch_norm(h, w.bn(bottleneck)))
        if any_frames:
            local, whole = g.split(h)
            context = g.mean_over_frames(whole, keep=True)
        else:
            local, whole, halves = g.split(h, 3)
            pooled = g.average_pool(halves, segment)
            spread = g.tile_width(g.reshape(pooled, (bottleneck, frames // segment, 1)),
                                  segment)
            context = g.add(g.mean_over_frames(whole, keep=True),
                            g.reshape(spread, (bottleneck, -1)))
        local = g.conv1d(local, w.conv(growth, bottleneck, 3), dilation=1 + layer % 2)
        context = g.relu(g.conv1d(context, w.conv(bottleneck // 2, bottleneck, 1),
                                  w.uniform(bottleneck // 2, scale=0.1)))
        gate = g.sigmoid(g.conv1d(context, w.conv(growth, bottleneck // 2, 1),
                                  w.uniform(growth, scale=0.1)))
        x = g.concat([kept, g.mul(local, gate)])
        channels += growth
    x = g.relu(g.batch_norm(x, w.bn(channels)))
    x = g.conv1d(x, w.conv(channels // 2, channels, 1))
    channels //= 2
    x = g.relu(g.batch_norm(x, w.bn(channels)))

    for_mean, for_std = g.split(x)
    spread = g.reshape(g.std_over_rows(g.transpose(for_std)), (channels,))
    x = g.concat([g.mean_over_frames(for_mean, keep=False), spread])
    x = g.inner_product(x, w.conv(EMBEDDING, 2 * channels),
                        w.uniform(EMBEDDING, scale=0.1))
    return g.batch_norm(x, w.bn(EMBEDDING, affine=False))[1]


def write(folder, frames, size):
    layers = []
    forward(torch.zeros(frames or 298, MEL_BINS), SIZES[size], Weights(SEED), frames == 0,
            layers)
    with open(os.path.join(folder, "net.param.txt"), "w") as f:
        f.write(vx.param_text(layers))
    with open(os.path.join(folder, "net.bin.raw"), "wb") as f:
        f.write(vx.weight_blob(layers))


def read_features(path):
    data = np.fromfile(path, dtype="<f4")
    return torch.from_numpy(data.reshape(-1, MEL_BINS).copy())


def main():
    command, folder, frames = sys.argv[1], sys.argv[2], int(sys.argv[3])
    size = sys.argv[4] if len(sys.argv) > 4 else "test"
    if command == "write":
        write(folder, frames, size)
        weights = Weights(SEED)
        for name in sorted(os.listdir(folder)):
            if not (name.startswith("features") and name.endswith(".f32")):
                continue
            with torch.no_grad():
                embedding = forward(read_features(os.path.join(folder, name)), SIZES[size],
                                    weights, frames == 0)
            embedding.numpy().astype("<f4").tofile(
                os.path.join(folder, "expected" + name[len("features"):]))
    elif command == "time":
        torch.set_num_threads(1)
        features = read_features(os.path.join(folder, "features.f32"))
        runs = int(sys.argv[5])
        weights = Weights(SEED)
        with torch.no_grad():
            forward(features, SIZES[size], weights, frames == 0)
            start = time.perf_counter()
            for _ in range(runs):
                forward(features, SIZES[size], weights, frames == 0)
            print((time.perf_counter() - start) / runs)
        sys.stdout.flush()
        # With bench/ on the path, ONNX Runtime's microseconds per forward
        # of the same graph exported.
        try:
            import onnxruntime_peer
        except ImportError:
            return
        if onnxruntime_peer.enabled():
            onnxruntime_peer.print_median_us(
                lambda f: forward(f, SIZES[size], weights, frames == 0), [features], runs)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
