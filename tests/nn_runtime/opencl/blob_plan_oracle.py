"""Which image every blob of a graph gets, told independently of the C++
blob manager: a blob lives from the layer that writes it to the last layer
that reads it (inputs, reuse-excluded blobs, outputs and blobs nobody reads
live to the end); a layer's outputs are placed before its inputs are freed;
a freed image goes to the first free image that covers the need with the
least waste, else to the one whose growth costs least and less than a new
image. Float images: 16 bytes a pixel.

stdin: JSON {"shapes": [[dims, w, h, d, c], ...], "inputs": [...],
"outputs": [...], "excluded": [...], "layers": [[[bottoms], [tops]], ...]}
stdout: "blob <index> <image>" per placed blob in index order, then
"image <index> <width> <height>" per image in creation order."""
import json
import sys

g = json.load(sys.stdin)
images = []  # [width, height]
free = []  # image indexes in the order they were freed
placed = {}


def extent(shape):
    dims, w, h, d, c = shape
    h = h if dims >= 2 else 1
    d = d if dims >= 4 else 1
    c = c if dims >= 3 else 1
    return (c + 3) // 4 * w, h * d


def place(blob):
    width, height = extent(g["shapes"][blob])
    need = width * height * 16
    covering = growing = None
    for position, image in enumerate(free):
        w, h = images[image]
        if w >= width and h >= height:
            waste = w * h * 16 - need
            if covering is None or waste < covering[0]:
                covering = (waste, position)
        else:
            growth = max(w, width) * max(h, height) * 16 - w * h * 16
            if growth < need and (growing is None or growth < growing[0]):
                growing = (growth, position)
    chosen = covering or growing
    if chosen is None:
        images.append([width, height])
        placed[blob] = len(images) - 1
        return
    image = free.pop(chosen[1])
    images[image] = [max(images[image][0], width), max(images[image][1], height)]
    placed[blob] = image


for blob in g["inputs"]:
    place(blob)
readers_left = {}
kept = set(g["inputs"]) | set(g["excluded"])
layers = g["layers"]
for j, (bottoms, tops) in enumerate(layers):
    for top in tops:
        if top in placed:
            continue
        later = sum(b.count(top) for b, _ in layers[j + 1:])
        place(top)
        readers_left[top] = later + (1 if top in g["outputs"] or later == 0 else 0)
    for bottom in bottoms:
        if bottom in kept:
            continue
        readers_left[bottom] -= 1
        if readers_left[bottom] == 0 and placed[bottom] not in free:
            free.append(placed[bottom])

for blob in sorted(placed):
    print("blob", blob, placed[blob])
for index, (width, height) in enumerate(images):
    print("image", index, width, height)
