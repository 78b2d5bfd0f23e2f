// The torch layer types that every net of the inference adapter knows
// before it loads its param file, so that graphs exported from tensor code
// with complex spectra and standard deviations run:
//   "torch.fft.rfft"   W x N x C          -> W x (N/2 + 1) x 2C, along H,
//                      scaled by 1/N (torch's norm="forward")
//   "torch.fft.irfft"  A, B: W x K x C    -> W x (2K - 2) x C/2: the inverse,
//                      unscaled, of the product of the two spectra
//   "torch.real"       W x H x C          -> W x H x C/2: channels 0..C/2-1
//   "torch.imag"       W x H x C          -> W x H x C/2: channels C/2..C-1
//   "torch.std"        W x H (x D) x C    -> W x 1 (x D) x C: along H,
//                      unbiased (divisor H - 1), 0 for H = 1
// A complex tensor of C' channels keeps its real parts in channels 0..C'-1
// and its imaginary parts in channels C'..2C'-1. The layers take no
// parameters and no weights.
//
//   mirava::vexa::Net net;
//   RegisterTorchCustomLayers(&net);
//   net.load_param(...);
//
// Threads: layers hold no state; a net runs them on its caller's thread.
// Errors: -100 when an output cannot be allocated (or a transform cannot be
// made); -1 from "torch.fft.irfft" when its inputs differ in shape or hold
// fewer than 2 bins.
//
// Departures from the documented behaviour:
// - Transform lengths. Described: the transforms use the DSP library's FFT
//   (ZelFft) of the axis's length and answer -100 when it cannot be made.
//   Here a length the FFT does not take is transformed directly (a DFT in
//   double precision, the same scaling); -100 remains for memory. Why: the
//   FFT takes only some lengths, and a graph whose axis has another one
//   failed with the runtime's out-of-memory code although it is valid.
// - "torch.fft.irfft" inputs. Described: nothing but memory fails. Here A
//   and B of different shapes, or of fewer than 2 bins, give -1. Why: the
//   product reads B at A's positions, past B's end when B is smaller, and
//   fewer than 2 bins make no output length (2K - 2 < 1).
// - "torch.real" and "torch.imag" of 4-D input. Described: an output of
//   W x H x C/2, input channels copied. Here a 4-D input gives W x H x D x
//   C/2 and every depth slice of a channel is copied. Why: a D-slice channel
//   copied into a 3-D output overran it or dropped slices. "torch.real" of
//   one channel returns its input (left open where described).
#ifndef SDK_COMMON_VEXA_INFERENCE_TORCH_CUSTOM_LAYERS_H_
#define SDK_COMMON_VEXA_INFERENCE_TORCH_CUSTOM_LAYERS_H_

namespace mirava {
namespace vexa {
class Net;
}  // namespace vexa
}  // namespace mirava

// Registers the five types, in the order above, on |net|; 0, or the first
// registration's non-zero result.
int RegisterTorchCustomLayers(mirava::vexa::Net* net);

#endif  // SDK_COMMON_VEXA_INFERENCE_TORCH_CUSTOM_LAYERS_H_
