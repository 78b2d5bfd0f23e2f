"""Writes the neural-network runtime's files from Python: a small PyTorch
graph becomes a param text and a weight blob, and the layer tests' fixture
files are written with the same parameter and weight encoders.

    import vexa_export as vx
    param_text, weights, outputs = vx.export_module(model, {"data": example})
    vx.write_fixtures(path, [vx.Case(...), ...])

Run with /usr/bin/python3 (Debian's python3-torch and python3-numpy).

Param text: "7767517", the layer and blob counts, then one line per layer:
type, name, bottom and top counts, bottom and top names, and the parameter
text scrambled as the runtime expects (see net.h). Parameter entries are
"<id>=<value>"; arrays "<-23300-id>=<count>,<v0>,...". Floats are always
written with a "." or an exponent, so the reader takes them as floats.

Weight blob: the layers' arrays in load order. Type 1 (what every layer of
the element-wise group loads) is raw little-endian float32; the type-0 forms
carry a tag: "float32" (0x0002C056), "float16" (0x01306B47), "int8"
(0x000D4B38) and "table" (a 256-float table, then one index byte per value).
Payloads are padded to four bytes.
"""

import operator
import struct

import numpy as np

PARAM_MAGIC = 7767517
SCRAMBLE_SEED = 0x5A
ARRAY_ID_BASE = -23300

TAG_FLOAT32 = 0x0002C056
TAG_FLOAT16 = 0x01306B47
TAG_INT8 = 0x000D4B38


# ---------------------------------------------------------------- parameters

def float_token(value):
    """A float32 value as a token the parameter reader takes as a float and
    reads back exactly: nine significant digits, at most 15 characters (the
    reader's limit), always with a "." or an exponent; an infinity as a
    power of ten past the float range, which the reader rounds to it."""
    value = float(np.float32(value))
    if np.isinf(value):
        return "1e39" if value > 0 else "-1e39"
    token = "%.9g" % value
    if "." not in token and "e" not in token:
        token += ".0"
    return token


def param_entries(params):
    """{id: int | float | [values]} as ParamDict text. Python ints stay ints;
    floats (Python or numpy) are floats; lists and numpy arrays are arrays,
    of floats when any entry is a float."""
    tokens = []
    for key in sorted(params):
        value = params[key]
        if isinstance(value, (list, tuple, np.ndarray)):
            values = list(np.asarray(value).reshape(-1)) if isinstance(value, np.ndarray) else list(value)
            as_float = isinstance(value, np.ndarray) and value.dtype.kind == "f" or any(
                isinstance(v, (float, np.floating)) for v in values)
            body = [float_token(v) if as_float else str(int(v)) for v in values]
            tokens.append("%d=%s" % (ARRAY_ID_BASE - key, ",".join([str(len(values))] + body)))
        elif isinstance(value, (float, np.floating)):
            tokens.append("%d=%s" % (key, float_token(value)))
        else:
            tokens.append("%d=%d" % (key, int(value)))
    return " ".join(tokens)


def scramble(texts):
    """Each parameter text as the file stores it: every byte after a filler
    byte, XORed with a key that rises by one per byte across all blocks."""
    key = SCRAMBLE_SEED
    blocks = []
    for text in texts:
        out = []
        for c in text.encode("ascii"):
            out.append("%02X%02X" % ((c * 7 + 3) & 0xFF, c ^ key))
            key = (key + 1) & 0xFF
        blocks.append("".join(out))
    return blocks


class Layer:
    """One line of a param text."""

    def __init__(self, type_name, name, bottoms, tops, params=None, weights=()):
        self.type = type_name
        self.name = name
        self.bottoms = list(bottoms)
        self.tops = list(tops)
        self.params = dict(params or {})
        # [(array, form)], form as for weight_array.
        self.weights = list(weights)


class TracedGraph:
    """Torch values with the layers that compute them, for network scripts
    that build a graph op by op: emit() names the top blobs "b0", "b1", ...
    in the order of the ops and returns them as (name, value), appending the
    layer when `layers` is a list (None computes the values only)."""

    def __init__(self, layers):
        self.layers = layers
        self.blobs = 0

    def emit(self, kind, bottoms, values, params=None, weights=()):
        tops = ["b%d" % (self.blobs + i) for i in range(len(values))]
        self.blobs += len(values)
        if self.layers is not None:
            self.layers.append(Layer(kind, "l%d" % len(self.layers), [b for b, _ in bottoms],
                                     tops, params, weights))
        return list(zip(tops, values))


def param_text(layers):
    texts = [param_entries(layer.params) for layer in layers]
    blocks = iter(scramble([t for t in texts if t]))
    blob_count = sum(len(layer.tops) for layer in layers)
    lines = ["%d" % PARAM_MAGIC, "%d %d" % (len(layers), blob_count)]
    for layer, text in zip(layers, texts):
        line = "%s %s %d %d %s" % (layer.type, layer.name, len(layer.bottoms), len(layer.tops),
                                   " ".join(layer.bottoms + layer.tops))
        if text:
            block = next(blocks)
            line += " =%d %s" % (len(block), block)
        lines.append(line)
    return "\n".join(lines) + "\n"


# ---------------------------------------------------------------- weights

def _pad4(data):
    return data + b"\0" * (-len(data) % 4)


def weight_array(values, form="raw"):
    """One array of the weight blob. "raw": type 1, float32 without a tag;
    "float32", "float16", "int8", "table": type 0 with that form's tag (int8
    takes integer values; table quantises to at most 256 distinct values)."""
    values = np.asarray(values).reshape(-1)
    if form == "raw":
        return values.astype("<f4").tobytes()
    if form == "float32":
        return struct.pack("<I", TAG_FLOAT32) + values.astype("<f4").tobytes()
    if form == "float16":
        return struct.pack("<I", TAG_FLOAT16) + _pad4(values.astype("<f2").tobytes())
    if form == "int8":
        return struct.pack("<I", TAG_INT8) + _pad4(values.astype(np.int8).tobytes())
    if form == "table":
        table, index = np.unique(values.astype(np.float32), return_inverse=True)
        if len(table) > 256:
            raise ValueError("a table array holds at most 256 distinct values")
        table = np.concatenate([table, np.zeros(256 - len(table), np.float32)])
        # Any tag other than the three above announces a table.
        return struct.pack("<I", 0x7E57AB1E) + table.astype("<f4").tobytes() + _pad4(
            index.astype(np.uint8).tobytes())
    raise ValueError("unknown weight form " + form)


def weight_blob(layers):
    return b"".join(weight_array(a, form) for layer in layers for a, form in layer.weights)


# ---------------------------------------------------------------- PyTorch graphs

def _torch():
    import torch  # noqa: F401 (only the exporter needs it)
    return torch


def export_module(module, inputs, weight_form="raw", fold=False):
    """(param text, weight blob, output blob names) of `module` traced with
    torch.fx. `inputs`
    maps the forward's argument names to example tensors (their shapes become
    the Input layers' shape hints; each has a leading batch dimension of 1,
    which the runtime's blobs do not have). Supported: ReLU, LeakyReLU, Sigmoid, ELU,
    Softplus (as BNLL), BatchNorm1d/2d, PReLU, Dropout (as the identity
    factor 1), abs, exp, log, two-tensor add, mul and maximum (Eltwise), the
    one-tensor functions of UnaryOp (neg, floor, ceil, square, sqrt, rsqrt,
    sin, cos, tan, asin, acos, atan, reciprocal, tanh, log10, round, trunc),
    and the matching functional calls and methods; Hardtanh and ReLU6 (Clip),
    the 2-D pads (Padding), ChannelShuffle, InstanceNorm2d without running
    statistics and PixelUnshuffle (Reorg); Hardsigmoid, Hardswish, SELU, Mish
    and SiLU (as Swish); Conv2d with zero padding (explicit, "valid" or
    "same") as Convolution, grouped ones as ConvolutionDepthWise; ConvTranspose2d
    (zero padding) as Deconvolution, grouped ones as DeconvolutionDepthWise; Conv1d and ConvTranspose1d
    (grouped ones as the depthwise types), MaxPool1d, AvgPool1d and the
    adaptive 1-D pools (Pooling1D), their 3-D forms (Conv3d, ConvTranspose3d,
    MaxPool3d, AvgPool3d, the adaptive 3-D pools), and torch.matmul (MatMul);
    MaxPool2d and AvgPool2d (Pooling; ceil_mode as the full pad scheme),
    adaptive average pooling to 1x1 and mean over the plane (global Pooling,
    a 1-D blob of one value per channel), flatten (Flatten), Linear
    (InnerProduct; a 1x1 Conv2d on a pooled 1-D blob too), torch.cat
    (Concat), chunk (Slice, one top per chunk), torch.channel_shuffle
    (ShuffleChannel), and add or mul of operands of different shapes
    (BinaryOp, the smaller broadcast); on (1, T, I) sequences (2-D blobs of
    T rows) LSTM and GRU with batch_first (one layer per stacked layer, item
    0 of the result), TransformerEncoder and TransformerEncoderLayer
    (post-norm, ReLU, no mask: MultiHeadAttention, Eltwise, LayerNorm and
    InnerProduct), flatten of dims 1-2 of a 4-D tensor (Reshape to rows) and
    transpose of the last two dims of a 3-D one (Permute). A blob read by
    several layers goes through a Split layer, one top per reader.

    With `fold`, a Conv2d (plain, grouped or as InnerProduct) or Linear whose
    output is read only by an eval-mode BatchNorm takes the normalisation into
    its weights and bias (computed in float64, then rounded to float32), and
    the layer whose output is read only by ReLU, LeakyReLU, ReLU6 or
    Hardtanh, Hardswish or Sigmoid takes that as its activation_type; the
    folded modules write no layer of their own."""
    torch = _torch()
    import torch.fx as fx
    import torch.nn as nn
    import torch.nn.functional as F

    graph = fx.symbolic_trace(module.eval())
    modules = dict(graph.named_modules())
    layers = []
    outputs = []
    # Torch shapes of every value, to tell broadcasting operations apart.
    from torch.fx.passes.shape_prop import ShapeProp
    placeholders = [n.target for n in graph.graph.nodes if n.op == "placeholder"]
    with torch.no_grad():
        ShapeProp(graph).propagate(*(inputs[name] for name in placeholders))

    def torch_shape(node):
        meta = node.meta.get("tensor_meta")
        return tuple(meta.shape) if meta is not None and hasattr(meta, "shape") else None

    # How often each value is read as a layer's bottom (the items of a
    # multi-top layer are read through getitem nodes, which count instead).
    reads = {}

    def count(value):
        if isinstance(value, fx.Node):
            reads[value.name] = reads.get(value.name, 0) + 1
        elif isinstance(value, (list, tuple)):
            for v in value:
                count(v)

    for node in graph.graph.nodes:
        if node.op not in ("output", "placeholder") and not (
                node.op == "call_function" and node.target is operator.getitem):
            count(list(node.args))
    # The runtime blob of each value (a getitem's is one top of its layer),
    # and the Split tops still to hand out for values read several times.
    source = {}
    split_tops = {}
    # Values that are 1-D blobs here while torch keeps (1, c, 1, 1) or (1, c).
    flat = set()

    def blob(node):
        tops = split_tops.get(node.name)
        if tops:
            return tops.pop(0)
        return source.get(node.name, node.name)

    def weights(*tensors):
        return [(t.detach().float().numpy(), weight_form) for t in tensors]

    # Layers that load their weights tagged: the form asked for, or float32.
    tagged_form = "float32" if weight_form == "raw" else weight_form

    unary_functions = {torch.abs: "AbsVal", torch.exp: "Exp", torch.log: "Log",
                       torch.sigmoid: "Sigmoid", torch.relu: "ReLU", F.relu: "ReLU",
                       F.softplus: "BNLL"}
    unary_methods = {"abs": "AbsVal", "exp": "Exp", "log": "Log", "sigmoid": "Sigmoid",
                     "relu": "ReLU"}
    binary = {operator.add: 1, torch.add: 1, operator.mul: 0, torch.mul: 0, torch.maximum: 2,
              torch.max: 2}
    # UnaryOp's op_type by function name.
    unary_ops = {"neg": 1, "floor": 2, "ceil": 3, "square": 4, "sqrt": 5, "rsqrt": 6, "sin": 9,
                 "cos": 10, "tan": 11, "asin": 12, "acos": 13, "atan": 14, "reciprocal": 15,
                 "tanh": 16, "log10": 17, "round": 18, "trunc": 19}
    unary_op_functions = {getattr(torch, name): op for name, op in unary_ops.items()}
    unary_op_functions[operator.neg] = 1

    def split_if_shared(node):
        n = reads.get(node.name, 0)
        if n > 1:
            name = source.get(node.name, node.name)
            tops = ["%s_split%d" % (node.name, i) for i in range(n)]
            layers.append(Layer("Split", node.name + "_split", [name], tops))
            split_tops[node.name] = tops

    # Nodes whose work a preceding layer took over (fold), by name.
    absorbed = set()

    def sole_reader(node):
        """The one node reading `node`'s value once, or None."""
        users = list(node.users)
        if reads.get(node.name, 0) != 1 or len(users) != 1:
            return None
        return users[0]

    def activation_of(node):
        """(activation_type, [arguments]) of an activation node that fits a
        layer's activation fields, or None."""
        m = modules.get(node.target) if node.op == "call_module" else None
        if m is not None:
            if isinstance(m, nn.ReLU):
                return 1, []
            if isinstance(m, nn.LeakyReLU):
                slope = float(m.negative_slope)
                return (2, [slope]) if slope != 0 else (1, [])
            if isinstance(m, nn.Hardtanh):  # ReLU6 too
                return 3, [float(m.min_val), float(m.max_val)]
            if isinstance(m, nn.Sigmoid):
                return 4, []
            if isinstance(m, nn.Hardswish):
                return 6, [1.0 / 6.0, 0.5]
            return None
        if node.op == "call_function" and target_in(node.target, (torch.relu, F.relu)) or \
                node.op == "call_method" and node.target == "relu":
            return 1, []
        if node.op == "call_function" and target_in(node.target, (torch.sigmoid,)) or \
                node.op == "call_method" and node.target == "sigmoid":
            return 4, []
        return None

    def target_in(target, functions):
        return any(target is f for f in functions)

    def fold_following(node, weight, bias, batch_norm_type):
        """With `fold`: the weight (output channels first) and bias of
        `node`'s layer with a sole-reader BatchNorm of `batch_norm_type`
        folded in, and the activation fields of a sole-reader activation
        after that. The folded nodes' values become `node`'s top. Returns
        (weight, bias or None, {activation params})."""
        if not fold:
            return weight, bias, {}
        last = node
        reader = sole_reader(last)
        # BatchNorm1d normalises dim 1, the Linear's features only on rows.
        if reader is not None and reader.op == "call_module" and isinstance(
                modules[reader.target], batch_norm_type) and (
                batch_norm_type is not nn.BatchNorm1d or len(torch_shape(reader) or ()) == 2):
            bn = modules[reader.target]
            if bn.running_mean is not None and bn.running_var is not None:
                w = weight.detach().double()
                zeros = torch.zeros(w.shape[0], dtype=torch.float64)
                gamma = bn.weight.detach().double() if bn.affine else zeros + 1
                beta = bn.bias.detach().double() if bn.affine else zeros
                scale = gamma / torch.sqrt(bn.running_var.detach().double() + bn.eps)
                b = bias.detach().double() if bias is not None else zeros
                weight = (w * scale.reshape([-1] + [1] * (w.dim() - 1))).float()
                bias = ((b - bn.running_mean.detach().double()) * scale + beta).float()
                absorbed.add(reader.name)
                last = reader
        params = {}
        reader = sole_reader(last)
        activation = activation_of(reader) if reader is not None else None
        if activation is not None:
            params[9] = activation[0]
            if activation[1]:
                params[10] = [float(v) for v in activation[1]]
            absorbed.add(reader.name)
            last = reader
        # Later readers of the folded values read this layer's top.
        for name in absorbed:
            source.setdefault(name, node.name)
        return weight, bias, params

    def inner_product(node, bottoms, weight, bias):
        before = torch_shape(node.args[0])
        if node.args[0].name in flat or before is not None and len(before) == 2:
            flat.add(node.name)
        weight, bias, activation = fold_following(
            node, weight, bias, nn.BatchNorm1d if isinstance(modules.get(node.target), nn.Linear)
            else nn.BatchNorm2d)
        params = {0: weight.shape[0], 1: int(bias is not None), 2: weight.numel(), **activation}
        arrays = [(weight.detach().float().numpy(), tagged_form)]
        if bias is not None:
            arrays += weights(bias)
        return Layer("InnerProduct", node.name, bottoms, [node.name], params, arrays)

    def pooling2d(node, bottoms, m):
        pair = lambda v: (v, v) if isinstance(v, int) else tuple(v)
        average = isinstance(m, nn.AvgPool2d)
        if not average and pair(m.dilation) != (1, 1):
            raise ValueError("dilated pooling has no layer")
        (kh, kw), (ph, pw) = pair(m.kernel_size), pair(m.padding)
        sh, sw = pair(m.stride or m.kernel_size)
        # Rounding up takes the full pad scheme (a tail on the right and
        # bottom), which gives torch's windows when there are no explicit
        # pads; averages are left out (the tail windows' divisors differ).
        if m.ceil_mode and (ph or pw or average):
            raise ValueError("pooling with ceil_mode and padding has no layer")
        if average and m.divisor_override:
            raise ValueError("pooling with divisor_override has no layer")
        params = {0: 1 if average else 0, 1: kw, 11: kh, 2: sw, 12: sh, 3: pw, 14: pw, 13: ph,
                  15: ph, 5: 0 if m.ceil_mode else 1}
        if average:
            params[6] = int(m.count_include_pad)
        return Layer("Pooling", node.name, bottoms, [node.name], params)

    def adaptive_pooling2d(node, bottoms, size, average):
        oh, ow = (size, size) if isinstance(size, int) else tuple(size)
        if oh is None or ow is None:
            raise ValueError("adaptive pooling that keeps a side has no layer")
        if (oh, ow) == (1, 1):
            flat.add(node.name)
            return Layer("Pooling", node.name, bottoms, [node.name], {0: int(average), 4: 1})
        return Layer("Pooling", node.name, bottoms, [node.name],
                     {0: int(average), 7: 1, 8: ow, 18: oh})

    def per_direction(m, name, layer, directions):
        return [getattr(m, "%s_l%d%s" % (name, layer, "_reverse" if d else "")).detach().float()
                for d in range(directions)]

    def recurrent(node, bottoms, m):
        """An LSTM or GRU over a (1, T, I) sequence: one layer per stacked
        layer, gates in the runtime's order, the last layer's top the
        sequence output (item 0 of the module's result)."""
        lstm = isinstance(m, nn.LSTM)
        if not m.batch_first or getattr(m, "proj_size", 0) or not m.bias:
            raise ValueError("%s needs batch_first, biases and no projection" %
                             type(m).__name__)
        h = m.hidden_size
        directions = 2 if m.bidirectional else 1
        # torch's LSTM gates are input, forget, candidate, output; ours
        # input, forget, output, candidate. GRU's reset, update, candidate
        # are the same in both.
        order = torch.cat([torch.arange(0, 2 * h), torch.arange(3 * h, 4 * h),
                           torch.arange(2 * h, 3 * h)]) if lstm else torch.arange(3 * h)
        bottom = bottoms[0]
        for k in range(m.num_layers):
            w_ih = [w[order] for w in per_direction(m, "weight_ih", k, directions)]
            w_hh = [w[order] for w in per_direction(m, "weight_hh", k, directions)]
            b_ih = [b[order].reshape(-1, h) for b in per_direction(m, "bias_ih", k, directions)]
            b_hh = [b[order].reshape(-1, h) for b in per_direction(m, "bias_hh", k, directions)]
            if lstm:
                bias = [i + r for i, r in zip(b_ih, b_hh)]
            else:
                # Reset and update take both biases; the candidate keeps the
                # input one (row 2) apart from the recurrent one (row 3),
                # which the reset gate scales.
                bias = [torch.stack([i[0] + r[0], i[1] + r[1], i[2], r[2]])
                        for i, r in zip(b_ih, b_hh)]
            top = "%s_%d" % (node.name, 0) if k == m.num_layers - 1 else "%s_l%d" % (node.name, k)
            stacked = [torch.stack(ws).numpy() for ws in (w_ih, bias, w_hh)]
            params = {0: h, 1: stacked[0].size, 2: 2 if directions == 2 else 0}
            layers.append(Layer("LSTM" if lstm else "GRU", "%s_%d" % (node.name, k), [bottom],
                                [top], params, [(a, "float32") for a in stacked]))
            bottom = top

    def encoder_layer(name, bottom, m):
        """One post-norm transformer encoder layer over a (1, T, d) sequence:
        attention, sum and LayerNorm, then the feed-forward pair, sum and
        LayerNorm. Returns the top's name."""
        attention = m.self_attn
        d = attention.embed_dim
        if m.norm_first or not attention.batch_first or attention.in_proj_weight is None or \
                attention.in_proj_bias is None:
            raise ValueError("encoder layer needs post-norm, batch_first and packed biases")
        activation = m.activation
        if activation is F.relu or isinstance(activation, nn.ReLU):
            act = 1
        else:
            raise ValueError("encoder layer activation %r has no layer" % (activation,))
        q, k, v = attention.in_proj_weight.chunk(3)
        qb, kb, vb = attention.in_proj_bias.chunk(3)
        out = attention.out_proj
        arrays = []
        for w, b in ((q, qb), (k, kb), (v, vb), (out.weight, out.bias)):
            arrays += [(w.detach().float().numpy(), "float32"), (b.detach().float().numpy(), "raw")]

        def add(kind, suffix, bottoms, tops, params=None, arrays=()):
            layers.append(Layer(kind, name + suffix, bottoms, [name + t for t in tops], params,
                                arrays))
            return [name + t for t in tops]

        def norm(suffix, bottom, n):
            return add("LayerNorm", suffix, [bottom], [suffix], {0: d, 1: float(n.eps), 2: 1},
                       weights(n.weight, n.bias))[0]

        def linear(suffix, bottom, lin, params=None):
            params = {**(params or {}), 0: lin.out_features, 1: 1, 2: lin.weight.numel()}
            return add("InnerProduct", suffix, [bottom], [suffix], params,
                       [(lin.weight.detach().float().numpy(), tagged_form)] + weights(lin.bias))[0]

        x0, x1 = add("Split", "_split0", [bottom], ["_x0", "_x1"])
        a = add("MultiHeadAttention", "_attention", [x0], ["_attention"],
                {0: d, 1: attention.num_heads, 2: d * d}, arrays)[0]
        r = add("Eltwise", "_sum0", [a, x1], ["_sum0"], {0: 1})[0]
        n = norm("_norm1", r, m.norm1)
        y0, y1 = add("Split", "_split1", [n], ["_y0", "_y1"])
        f = linear("_linear1", y0, m.linear1, {9: act})
        f = linear("_linear2", f, m.linear2)
        r = add("Eltwise", "_sum1", [f, y1], ["_sum1"], {0: 1})[0]
        return norm("_norm2", r, m.norm2)

    def export_node(node):
        nonlocal outputs
        if node.name in absorbed:
            return
        if node.op == "placeholder":
            # The batch dimension (1) is left out: w, h, c.
            shape = list(inputs[node.target].shape[1:])[::-1]
            hint = {i: v for i, v in enumerate(shape[:3])}
            layers.append(Layer("Input", node.name, [], [node.name], hint))
        elif node.op == "output":
            results = node.args[0] if isinstance(node.args[0], (tuple, list)) else [node.args[0]]
            outputs = [source.get(r.name, r.name) for r in results]
        elif node.op == "call_module":
            m = modules[node.target]
            bottoms = [blob(node.args[0])]
            if isinstance(m, nn.ReLU):
                layers.append(Layer("ReLU", node.name, bottoms, [node.name]))
            elif isinstance(m, nn.LeakyReLU):
                layers.append(Layer("ReLU", node.name, bottoms, [node.name],
                                    {0: float(m.negative_slope)}))
            elif isinstance(m, nn.Sigmoid):
                layers.append(Layer("Sigmoid", node.name, bottoms, [node.name]))
            elif isinstance(m, nn.ELU):
                layers.append(Layer("ELU", node.name, bottoms, [node.name], {0: float(m.alpha)}))
            elif isinstance(m, nn.Softplus):
                if m.beta != 1:
                    raise ValueError("Softplus with beta %g has no layer" % m.beta)
                layers.append(Layer("BNLL", node.name, bottoms, [node.name]))
            elif isinstance(m, (nn.BatchNorm1d, nn.BatchNorm2d)):
                n = m.num_features
                gamma = m.weight if m.affine else torch.ones(n)
                beta = m.bias if m.affine else torch.zeros(n)
                layers.append(Layer("BatchNorm", node.name, bottoms, [node.name],
                                    {0: n, 1: float(m.eps)},
                                    weights(gamma, m.running_mean, m.running_var, beta)))
            elif isinstance(m, nn.PReLU):
                layers.append(Layer("PReLU", node.name, bottoms, [node.name],
                                    {0: m.num_parameters}, weights(m.weight)))
            elif isinstance(m, nn.Dropout):
                layers.append(Layer("Dropout", node.name, bottoms, [node.name]))
            # Padding and the shape layers.
            elif isinstance(m, nn.Hardtanh):  # ReLU6 too
                layers.append(Layer("Clip", node.name, bottoms, [node.name],
                                    {0: float(m.min_val), 1: float(m.max_val)}))
            elif isinstance(m, (nn.ConstantPad2d, nn.ZeroPad2d, nn.ReplicationPad2d,
                                nn.ReflectionPad2d)):
                left, right, top, bottom = m.padding
                mode = 1 if isinstance(m, nn.ReplicationPad2d) else \
                    2 if isinstance(m, nn.ReflectionPad2d) else 0
                value = float(getattr(m, "value", 0.0))
                layers.append(Layer("Padding", node.name, bottoms, [node.name],
                                    {0: top, 1: bottom, 2: left, 3: right, 4: mode, 5: value}))
            elif isinstance(m, nn.ChannelShuffle):
                layers.append(Layer("ShuffleChannel", node.name, bottoms, [node.name],
                                    {0: m.groups}))
            elif isinstance(m, nn.InstanceNorm2d):
                if m.track_running_stats:
                    raise ValueError("InstanceNorm2d with running statistics has no layer")
                params = {0: m.num_features, 1: float(m.eps), 2: 1 if m.affine else 0}
                layers.append(Layer("InstanceNorm", node.name, bottoms, [node.name], params,
                                    weights(m.weight, m.bias) if m.affine else []))
            elif isinstance(m, nn.Conv2d) and node.args[0].name in flat:
                if m.kernel_size != (1, 1) or m.groups != 1:
                    raise ValueError("Conv2d on a pooled blob must be 1x1 and ungrouped")
                layers.append(inner_product(node, bottoms, m.weight.reshape(m.out_channels, -1),
                                            m.bias))
            elif isinstance(m, nn.Conv2d):
                if m.padding_mode != "zeros":
                    raise ValueError("Conv2d padding mode %s has no layer" % m.padding_mode)
                kh, kw = m.kernel_size
                if m.padding == "same":
                    # Stride 1 only: the odd pixel at the end, as -233 pads.
                    pads = {4: -233, 15: -233, 14: -233, 16: -233}
                elif m.padding == "valid":
                    pads = {}
                else:
                    ph, pw = m.padding
                    pads = {4: pw, 15: pw, 14: ph, 16: ph}
                weight, bias, activation = fold_following(node, m.weight, m.bias,
                                                          nn.BatchNorm2d)
                params = {0: m.out_channels, 1: kw, 11: kh, 2: m.dilation[1], 12: m.dilation[0],
                          3: m.stride[1], 13: m.stride[0], 5: int(bias is not None),
                          6: m.weight.numel(), **pads, **activation}
                tensors = [weight] + ([bias] if bias is not None else [])
                # The weights are tagged (float32 unless another tagged form is
                # asked for), the bias raw.
                form = "float32" if weight_form == "raw" else weight_form
                layer_weights = [(t.detach().float().numpy(), form if i == 0 else "raw")
                                 for i, t in enumerate(tensors)]
                kind = "Convolution"
                if m.groups > 1:
                    # torch's grouped weights (output, input in group, kh, kw)
                    # are already the depthwise layer's order.
                    kind = "ConvolutionDepthWise"
                    params[7] = m.groups
                layers.append(Layer(kind, node.name, bottoms, [node.name], params,
                                    layer_weights))
            # Requantize, Cast and the activations HardSigmoid, HardSwish,
            # SELU, Mish and Swish (SiLU).
            elif isinstance(m, (nn.Hardsigmoid, nn.Hardswish)):
                kind = "HardSigmoid" if isinstance(m, nn.Hardsigmoid) else "HardSwish"
                layers.append(Layer(kind, node.name, bottoms, [node.name],
                                    {0: 1.0 / 6.0, 1: 0.5}))
            elif isinstance(m, nn.SELU):
                layers.append(Layer("SELU", node.name, bottoms, [node.name]))
            elif isinstance(m, nn.Mish):
                layers.append(Layer("Mish", node.name, bottoms, [node.name]))
            elif isinstance(m, nn.SiLU):
                layers.append(Layer("Swish", node.name, bottoms, [node.name]))
            elif isinstance(m, nn.PixelUnshuffle):
                layers.append(Layer("Reorg", node.name, bottoms, [node.name],
                                    {0: m.downscale_factor}))
            # The 1-D convolution family (zero padding, numbers not strings).
            elif isinstance(m, nn.Conv1d):
                if m.padding_mode != "zeros" or isinstance(m.padding, str):
                    raise ValueError("Conv1d padding %s has no layer" % (m.padding,))
                params = {0: m.out_channels, 1: m.kernel_size[0], 2: m.dilation[0],
                          3: m.stride[0], 4: m.padding[0], 15: m.padding[0],
                          5: 1 if m.bias is not None else 0, 6: m.weight.numel()}
                kind = "Convolution1D"
                if m.groups > 1:
                    kind = "ConvolutionDepthWise1D"
                    params[7] = m.groups
                arrays = [(m.weight.detach().float().numpy(), tagged_form)]
                if m.bias is not None:
                    arrays += weights(m.bias)
                layers.append(Layer(kind, node.name, bottoms, [node.name], params, arrays))
            elif isinstance(m, nn.ConvTranspose1d):
                g = m.groups
                c_g, n_g, k = m.weight.shape
                # torch keeps (input, output in group, kernel); the layers read
                # (output, input in group, kernel).
                w = m.weight.detach().float().reshape(g, c_g // g, n_g, k)
                ours = w.permute(0, 2, 1, 3).reshape(g * n_g, c_g // g, k).numpy()
                params = {0: m.out_channels, 1: k, 2: m.dilation[0], 3: m.stride[0],
                          4: m.padding[0], 15: m.padding[0], 18: m.output_padding[0],
                          5: 1 if m.bias is not None else 0, 6: ours.size}
                kind = "Deconvolution1D"
                if g > 1:
                    kind = "DeconvolutionDepthWise1D"
                    params[7] = g
                arrays = [(ours, tagged_form)] + (weights(m.bias) if m.bias is not None else [])
                layers.append(Layer(kind, node.name, bottoms, [node.name], params, arrays))
            elif isinstance(m, nn.ConvTranspose2d):
                if m.padding_mode != "zeros":
                    raise ValueError("ConvTranspose2d padding mode %s has no layer" %
                                     m.padding_mode)
                # torch keeps (input, output in group, kh, kw); the layers read
                # (output, input in group, kh, kw).
                g = m.groups
                c_in, n_g, kh, kw = m.weight.shape
                w = m.weight.detach().float().reshape(g, c_in // g, n_g, kh, kw)
                ours = w.permute(0, 2, 1, 3, 4).reshape(g * n_g, c_in // g, kh, kw).numpy()
                (dh, dw), (sh, sw) = m.dilation, m.stride
                (ph, pw), (oh, ow) = m.padding, m.output_padding
                # The padding is cropped off both sides of the full result, the
                # output_padding added at the bottom and right before.
                params = {0: m.out_channels, 1: kw, 11: kh, 2: dw, 12: dh, 3: sw, 13: sh,
                          4: pw, 15: pw, 14: ph, 16: ph, 18: ow, 19: oh,
                          5: 1 if m.bias is not None else 0, 6: ours.size}
                kind = "Deconvolution"
                if g > 1:
                    kind = "DeconvolutionDepthWise"
                    params[7] = g
                arrays = [(ours, tagged_form)] + (weights(m.bias) if m.bias is not None else [])
                layers.append(Layer(kind, node.name, bottoms, [node.name], params, arrays))
            elif isinstance(m, (nn.MaxPool1d, nn.AvgPool1d)):
                if m.ceil_mode:
                    raise ValueError("pooling with ceil_mode has no layer")
                size = lambda v: v if isinstance(v, int) else v[0]
                if isinstance(m, nn.MaxPool1d) and size(m.dilation) != 1:
                    raise ValueError("dilated pooling has no layer")
                pad = size(m.padding)
                params = {0: 0 if isinstance(m, nn.MaxPool1d) else 1, 1: size(m.kernel_size),
                          2: size(m.stride), 3: pad, 14: pad, 5: 1}
                if isinstance(m, nn.AvgPool1d):
                    params[6] = 1 if m.count_include_pad else 0
                layers.append(Layer("Pooling1D", node.name, bottoms, [node.name], params))
            elif isinstance(m, nn.Conv3d):
                if m.padding_mode != "zeros" or isinstance(m.padding, str):
                    raise ValueError("Conv3d padding %s has no layer" % (m.padding,))
                (kd, kh, kw), (dd, dh, dw) = m.kernel_size, m.dilation
                (sd, sh, sw), (pd, ph, pw) = m.stride, m.padding
                params = {0: m.out_channels, 1: kw, 11: kh, 21: kd, 2: dw, 12: dh, 22: dd,
                          3: sw, 13: sh, 23: sd, 4: pw, 15: pw, 14: ph, 16: ph, 24: pd,
                          17: pd, 5: 1 if m.bias is not None else 0, 6: m.weight.numel()}
                kind = "Convolution3D"
                if m.groups > 1:
                    kind = "ConvolutionDepthWise3D"
                    params[7] = m.groups
                arrays = [(m.weight.detach().float().numpy(), tagged_form)]
                if m.bias is not None:
                    arrays += weights(m.bias)
                layers.append(Layer(kind, node.name, bottoms, [node.name], params, arrays))
            elif isinstance(m, nn.ConvTranspose3d):
                g = m.groups
                c_in, n_g = m.weight.shape[:2]
                kd, kh, kw = m.kernel_size
                w = m.weight.detach().float().reshape(g, c_in // g, n_g, kd * kh * kw)
                ours = w.permute(0, 2, 1, 3).reshape(g * n_g, c_in // g, kd, kh, kw).numpy()
                (dd, dh, dw), (sd, sh, sw) = m.dilation, m.stride
                (pd, ph, pw), (od, oh, ow) = m.padding, m.output_padding
                params = {0: m.out_channels, 1: kw, 11: kh, 21: kd, 2: dw, 12: dh, 22: dd,
                          3: sw, 13: sh, 23: sd, 4: pw, 15: pw, 14: ph, 16: ph, 24: pd,
                          17: pd, 18: ow, 19: oh, 20: od,
                          5: 1 if m.bias is not None else 0, 6: ours.size}
                kind = "Deconvolution3D"
                if g > 1:
                    kind = "DeconvolutionDepthWise3D"
                    params[7] = g
                arrays = [(ours, tagged_form)] + (weights(m.bias) if m.bias is not None else [])
                layers.append(Layer(kind, node.name, bottoms, [node.name], params, arrays))
            elif isinstance(m, (nn.MaxPool3d, nn.AvgPool3d)):
                if m.ceil_mode:
                    raise ValueError("pooling with ceil_mode has no layer")
                triple = lambda v: (v, v, v) if isinstance(v, int) else tuple(v)
                (kd, kh, kw), (sd, sh, sw) = triple(m.kernel_size), triple(m.stride)
                pd, ph, pw = triple(m.padding)
                params = {0: 0 if isinstance(m, nn.MaxPool3d) else 1, 1: kw, 11: kh, 21: kd,
                          2: sw, 12: sh, 22: sd, 3: pw, 14: pw, 13: ph, 15: ph, 23: pd, 16: pd,
                          5: 1}
                if isinstance(m, nn.AvgPool3d):
                    params[6] = 1 if m.count_include_pad else 0
                layers.append(Layer("Pooling3D", node.name, bottoms, [node.name], params))
            elif isinstance(m, (nn.AdaptiveMaxPool3d, nn.AdaptiveAvgPool3d)):
                size = m.output_size
                od, oh, ow = (size, size, size) if isinstance(size, int) else size
                layers.append(Layer("Pooling3D", node.name, bottoms, [node.name],
                                    {0: 0 if isinstance(m, nn.AdaptiveMaxPool3d) else 1, 7: 1,
                                     8: ow, 18: oh, 28: od}))
            elif isinstance(m, (nn.AdaptiveMaxPool1d, nn.AdaptiveAvgPool1d)):
                size = m.output_size if isinstance(m.output_size, int) else m.output_size[0]
                layers.append(Layer("Pooling1D", node.name, bottoms, [node.name],
                                    {0: 0 if isinstance(m, nn.AdaptiveMaxPool1d) else 1, 7: 1,
                                     8: size}))
            elif isinstance(m, (nn.MaxPool2d, nn.AvgPool2d)):
                layers.append(pooling2d(node, bottoms, m))
            elif isinstance(m, (nn.LSTM, nn.GRU)):
                recurrent(node, bottoms, m)
            elif isinstance(m, (nn.TransformerEncoder, nn.TransformerEncoderLayer)):
                if node.kwargs or len(node.args) > 1:
                    raise ValueError("encoder with a mask has no layer")
                stack = m.layers if isinstance(m, nn.TransformerEncoder) else [m]
                top = bottoms[0]
                for k, layer in enumerate(stack):
                    top = encoder_layer("%s_%d" % (node.name, k), top, layer)
                if isinstance(m, nn.TransformerEncoder) and m.norm is not None:
                    n = m.norm
                    layers.append(Layer("LayerNorm", node.name + "_norm", [top],
                                        [node.name + "_norm"],
                                        {0: n.normalized_shape[0], 1: float(n.eps), 2: 1},
                                        weights(n.weight, n.bias)))
                    top = node.name + "_norm"
                source[node.name] = top
            elif isinstance(m, (nn.AdaptiveAvgPool2d, nn.AdaptiveMaxPool2d)):
                layers.append(adaptive_pooling2d(node, bottoms, m.output_size,
                                                 isinstance(m, nn.AdaptiveAvgPool2d)))
            elif isinstance(m, nn.Linear):
                layers.append(inner_product(node, bottoms, m.weight, m.bias))
            elif isinstance(m, nn.Flatten):
                if m.start_dim != 1 or m.end_dim != -1:
                    raise ValueError("Flatten from dim %d to %d has no layer" %
                                     (m.start_dim, m.end_dim))
                layers.append(Layer("Flatten", node.name, bottoms, [node.name]))
                flat.add(node.name)
            else:
                raise ValueError("no layer for module %s" % type(m).__name__)
        elif node.op in ("call_function", "call_method"):
            target = node.target
            if node.op == "call_function" and target in unary_functions or \
                    node.op == "call_method" and target in unary_methods:
                kind = unary_functions.get(target) if node.op == "call_function" else \
                    unary_methods[target]
                layers.append(Layer(kind, node.name, [blob(node.args[0])], [node.name]))
            elif node.op == "call_function" and target in unary_op_functions or \
                    node.op == "call_method" and target in unary_ops:
                op = unary_op_functions[target] if node.op == "call_function" else \
                    unary_ops[target]
                layers.append(Layer("UnaryOp", node.name, [blob(node.args[0])], [node.name],
                                    {0: op}))
            elif node.op == "call_function" and target is torch.matmul:
                layers.append(Layer("MatMul", node.name, [blob(a) for a in node.args],
                                    [node.name]))
            elif node.op == "call_function" and target in binary and len(node.args) == 2 and all(
                    isinstance(a, fx.Node) for a in node.args):
                a, b = node.args
                if torch_shape(a) == torch_shape(b) and (a.name in flat) == (b.name in flat):
                    layers.append(Layer("Eltwise", node.name, [blob(a), blob(b)], [node.name],
                                        {0: binary[target]}))
                else:
                    # Eltwise's sum, product and maximum as BinaryOp's op_type.
                    op = {1: 0, 0: 2, 2: 4}[binary[target]]
                    layers.append(Layer("BinaryOp", node.name, [blob(a), blob(b)], [node.name],
                                        {0: op}))
                    if a.name in flat and b.name in flat:
                        flat.add(node.name)
            elif node.op == "call_function" and target is operator.getitem:
                index = node.args[1]
                if not isinstance(index, int):
                    raise ValueError("getitem %r has no layer" % (index,))
                source[node.name] = "%s_%d" % (source.get(node.args[0].name, node.args[0].name),
                                               index)
            elif target in (torch.flatten, "flatten") and \
                    len(torch_shape(node.args[0]) or ()) == 4 and tuple(node.args[1:3]) == (1, 2):
                # (1, c, h, w) to (1, c·h, w): rows of w, channel-major.
                c, h, w = torch_shape(node.args[0])[1:]
                layers.append(Layer("Reshape", node.name, [blob(node.args[0])], [node.name],
                                    {0: w, 1: c * h}))
            elif target in (torch.transpose, "transpose") and \
                    len(torch_shape(node.args[0]) or ()) == 3 and \
                    sorted(d % 3 for d in node.args[1:3]) == [1, 2]:
                layers.append(Layer("Permute", node.name, [blob(node.args[0])], [node.name],
                                    {0: 1}))
            elif target in (torch.flatten, "flatten"):
                start = node.args[1] if len(node.args) > 1 else node.kwargs.get("start_dim", 0)
                end = node.args[2] if len(node.args) > 2 else node.kwargs.get("end_dim", -1)
                if start != 1 or end != -1:
                    raise ValueError("flatten from dim %d to %d has no layer" % (start, end))
                layers.append(Layer("Flatten", node.name, [blob(node.args[0])], [node.name]))
                flat.add(node.name)
            elif target in (F.adaptive_avg_pool2d, F.adaptive_max_pool2d):
                size = node.args[1] if len(node.args) > 1 else node.kwargs["output_size"]
                layers.append(adaptive_pooling2d(node, [blob(node.args[0])], size,
                                                 target is F.adaptive_avg_pool2d))
            elif target in (torch.mean, "mean"):
                dims = node.args[1] if len(node.args) > 1 else node.kwargs.get("dim")
                keep = node.args[2] if len(node.args) > 2 else node.kwargs.get("keepdim", False)
                rank = len(torch_shape(node.args[0]) or ())
                dims = dims if isinstance(dims, (list, tuple)) else [dims]
                if rank != 4 or keep or None in dims or sorted(d % 4 for d in dims) != [2, 3]:
                    raise ValueError("mean over %r has no layer" % (dims,))
                layers.append(Layer("Pooling", node.name, [blob(node.args[0])], [node.name],
                                    {0: 1, 4: 1}))
                flat.add(node.name)
            elif target is torch.cat:
                parts = node.args[0]
                dim = node.args[1] if len(node.args) > 1 else node.kwargs.get("dim", 0)
                if all(p.name in flat for p in parts) and dim in (1, -1):
                    # 1-D blobs join along their one axis.
                    flat.add(node.name)
                    dim = 1
                elif dim == 0 or any(p.name in flat for p in parts):
                    raise ValueError("cat along dim %d has no layer" % dim)
                layers.append(Layer("Concat", node.name, [blob(p) for p in parts], [node.name],
                                    {0: dim - 1 if dim > 0 else dim}))
            elif target in (torch.chunk, "chunk"):
                chunks = node.args[1] if len(node.args) > 1 else node.kwargs["chunks"]
                dim = node.args[2] if len(node.args) > 2 else node.kwargs.get("dim", 0)
                extent = torch_shape(node.args[0])[dim]
                if dim == 0 or extent % chunks != 0:
                    raise ValueError("chunk of %d into %d along dim %d has no layer" %
                                     (extent, chunks, dim))
                tops = ["%s_%d" % (node.name, i) for i in range(chunks)]
                layers.append(Layer("Slice", node.name, [blob(node.args[0])], tops,
                                    {0: [-233] * chunks, 1: dim - 1 if dim > 0 else dim}))
            elif target is torch.channel_shuffle:
                layers.append(Layer("ShuffleChannel", node.name, [blob(node.args[0])],
                                    [node.name], {0: int(node.args[1])}))
            else:
                raise ValueError("no layer for %s %s" % (node.op, target))

    for node in graph.graph.nodes:
        export_node(node)
        # A one-input layer that keeps the shape of a 1-D blob keeps it 1-D.
        args = [a for a in node.args if isinstance(a, fx.Node)]
        if node.op in ("call_module", "call_function", "call_method") and len(args) == 1 and \
                args[0].name in flat and torch_shape(node) == torch_shape(args[0]):
            flat.add(node.name)
        split_if_shared(node)
    return param_text(layers), weight_blob(layers), outputs


# ---------------------------------------------------------------- layer fixtures

class Case:
    """One row of a layer's case table.

    bottoms, top: numpy float32 arrays in the runtime's axis order, outermost
      first: (w,), (h, w), (c, h, w) or (c, d, h, w); top None for a case
      whose forward must fail, or a list of arrays for a layer of several
      tops (top_count then says how many a failing case gives the layer).
    params: {id: value} as for param_entries; weights: arrays of type 1, or
      (array, form) pairs in a form of weight_array for layers that load
      type 0.
    check: the generic class against this oracle: ("ulp", n),
      ("rel", r, abs) or ("bound", f): within f times the case's `bound`,
      one float64 limit per value of the first top (for sums whose rounding
      depends on the magnitudes of their terms, not of the result).
    x86: every instruction-set class against the generic class, packing on
      and off: ("same",) bit for bit (a zero's sign may differ), ("ulp", n)
      or ("rel", r, abs). Either may be ("bits",): bit for bit, the sign of
      a zero included (any NaN still matches any NaN).
    expect: "ok", "load" (load_param or load_model fails), "forward" (forward
      fails, with any code), "refused" (forward returns -1, as for
      parameters the layer refuses at forward time) or "empty" (forward
      returns -100, as for an output that cannot be made).
    large: written (and so run) in the plain build only; the sanitizer builds
      keep the small shapes.
    generic_writes_gaps: the generic class transforms its blob's whole
      storage, channel gaps included, so only the x86 classes must leave
      the gaps alone.
    top_packing: "ladder" when every x86 top must come out, with packing on,
      in the level's widest packing that divides its packed-axis extent.
    options: {NetOptions field: int} set for every class's create_pipeline
      and forward (gemm_conv, winograd_conv, winograd_variant_1..3,
      int8_inference, num_threads), to force a layer's path.
    hints: {"bottom" or "top": (w, h)}, the layer's shape hints (as a param
      file's shape lines give them) before create_pipeline."""

    def __init__(self, name, layer, bottoms, top, params=None, weights=(),
                 check=("ulp", 2), x86=("same",), expect="ok", large=False, bound=None,
                 generic_writes_gaps=False, top_count=1, top_packing=None, options=None,
                 hints=None):
        self.name = name
        self.layer = layer
        self.bottoms = [np.ascontiguousarray(b, dtype=np.float32) for b in bottoms]
        if top is None:
            self.tops = []
        elif isinstance(top, (list, tuple)):
            self.tops = [np.ascontiguousarray(t, dtype=np.float32) for t in top]
        else:
            self.tops = [np.ascontiguousarray(top, dtype=np.float32)]
        self.top_count = len(self.tops) if self.tops else top_count
        self.top_packing = top_packing
        self.params = dict(params or {})
        self.weights = list(weights)
        self.check = check
        self.x86 = x86
        self.expect = expect
        self.large = large
        self.bound = None if bound is None else np.ascontiguousarray(bound, dtype=np.float32)
        self.generic_writes_gaps = generic_writes_gaps
        self.options = dict(options or {})
        self.hints = dict(hints or {})


def _shape_line(key, a):
    dims = a.ndim
    if not 1 <= dims <= 4:
        raise ValueError("blobs have 1 to 4 dims")
    w = a.shape[-1]
    h = a.shape[-2] if dims >= 2 else 1
    d = a.shape[-3] if dims == 4 else 1
    c = a.shape[0] if dims >= 3 else 1
    return ("%s %d %d %d %d %d\n" % (key, dims, w, h, d, c)).encode() + a.astype("<f4").tobytes()


def fixture_bytes(case):
    """A case as the C++ harness reads it: text lines, each binary payload
    right after the line that announces its size."""
    out = [("case %s\nlayer %s\n" % (case.name, case.layer)).encode(),
           ("params %s\n" % param_entries(case.params)).encode()]
    blob = b"".join(weight_array(*w) if isinstance(w, tuple) else weight_array(w)
                    for w in case.weights)
    out.append(("weights %d\n" % len(blob)).encode() + blob)
    for b in case.bottoms:
        out.append(_shape_line("bottom", b))
    for t in case.tops:
        out.append(_shape_line("top", t))
    if not case.tops:
        out.append(("tops %d\n" % case.top_count).encode())
    if case.top_packing:
        out.append(("top_packing %s\n" % case.top_packing).encode())
    if case.bound is not None:
        out.append(_shape_line("bound", case.bound))
    for key, tol in (("check", case.check), ("x86", case.x86)):
        out.append(("%s %s\n" % (key, " ".join(str(t) for t in tol))).encode())
    if case.generic_writes_gaps:
        out.append(b"generic_gaps written\n")
    if case.options:
        out.append(("options %s\n" % " ".join(
            "%s=%d" % (k, int(v)) for k, v in sorted(case.options.items()))).encode())
    for key, (w, h) in sorted(case.hints.items()):
        out.append(("hint %s %d %d\n" % (key, w, h)).encode())
    out.append(("expect %s\nlarge %d\nend\n" % (case.expect, 1 if case.large else 0)).encode())
    return b"".join(out)


def write_fixtures(path, cases):
    names = [c.name for c in cases]
    if len(set(names)) != len(names):
        raise ValueError("duplicate case names in " + path)
    with open(path, "wb") as f:
        for case in cases:
            f.write(fixture_bytes(case))


# Case tables by fixture name, filled by the @fixture functions of the oracle
# modules (tests/nn_runtime/oracles/*.py).
FIXTURES = {}


def fixture(name):
    """Registers a function returning a list of Cases as fixture `name`; the
    C++ tests read <fixture dir>/<name>.cases."""

    def register(function):
        if name in FIXTURES:
            raise ValueError("fixture %s is defined twice" % name)
        FIXTURES[name] = function
        return function

    return register
