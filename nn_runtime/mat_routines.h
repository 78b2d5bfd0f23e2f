// One-shot tensor transformations and the half-precision conversions.
//
//   Mat weights = mat_from_float16(halves, count);
//   Mat padded;
//   if (int code = copy_pad_border(blob, padded, 1, 1, 1, 1, 0, 0.f, opt))
//     return code;
//
// The border, packing, flatten, cast and quantisation routines and
// mat_from_float16 run the layer type that implements them once (a LayerWrapper of the best
// instruction set: create, load_param, load_model where weights are given, create_pipeline,
// forward, destroy_pipeline, delete), so they give exactly what a net's layer of that type gives.
//
// Threads: every call builds its own layer; any thread, any number at once.
// Errors: each routine returns 0, or the code of the first step that failed.
// A refused load_param or load_model or a failed create_pipeline ends the
// run before the forward and leaves `dst` empty; after a failed forward
// `dst` is what the layer left (often unchanged or empty): callers test the
// code or `dst`. The cut-border routines log borders wider than the source
// and return -1 with `dst` untouched; a routine whose layer type has no
// class in this build returns -100 with `dst` untouched.
//
// Departure from the documented behaviour: the one-shot run is described as
// testing no step's result and returning nothing. Here a failed step before
// the forward ends the run, and every routine returns the run's code: a
// layer whose load refused its parameters (Padding refuses negative
// amounts) would otherwise run its forward with them, and a `dst` the
// caller had set beforehand would pass for the result.
#ifndef NN_RUNTIME_MAT_ROUTINES_H_
#define NN_RUNTIME_MAT_ROUTINES_H_

#include <cstdint>

#include "nn_runtime/mat.h"

namespace mirava {
namespace vexa {

class NetOptions;

// Padding (type 0 constant, 1 replicate, 2 reflect) around a 1- to 4-D blob.
int copy_pad_border(const Mat& src,
                    Mat& dst,
                    int top,
                    int bottom,
                    int left,
                    int right,
                    int type,
                    float value,
                    const NetOptions& opt);
int copy_pad_border_3d(const Mat& src,
                       Mat& dst,
                       int top,
                       int bottom,
                       int left,
                       int right,
                       int front,
                       int behind,
                       int type,
                       float value,
                       const NetOptions& opt);
// Cuts borders off a 2- or 3-D blob (all channels kept).
int copy_cut_border(const Mat& src,
                    Mat& dst,
                    int top,
                    int bottom,
                    int left,
                    int right,
                    const NetOptions& opt);
int copy_cut_border_3d(const Mat& src,
                       Mat& dst,
                       int top,
                       int bottom,
                       int left,
                       int right,
                       int front,
                       int behind,
                       const NetOptions& opt);
// dst in `packing`; a blob that packing does not divide arrives unchanged.
int repack_mat(const Mat& src, Mat& dst, int packing, const NetOptions& opt);
int flatten_mat(const Mat& src, Mat& dst, const NetOptions& opt);
int cast_mat_fp32_to_fp16(const Mat& src, Mat& dst, const NetOptions& opt);
int cast_mat_int8_to_fp32(const Mat& src, Mat& dst, const NetOptions& opt);
int cast_mat_fp32_to_bf16(const Mat& src, Mat& dst, const NetOptions& opt);
int cast_mat_bf16_to_fp32(const Mat& src, Mat& dst, const NetOptions& opt);
int quantize_mat(const Mat& src, Mat& dst, const Mat& scale_data, const NetOptions& opt);
int dequantize_mat(const Mat& src,
                   Mat& dst,
                   const Mat& scale_data,
                   const Mat& bias_data,
                   const NetOptions& opt);
int requantize_mat(const Mat& src,
                   Mat& dst,
                   const Mat& scale_in,
                   const Mat& scale_out,
                   const Mat& bias,
                   int activation_type,
                   const Mat& activation_params,
                   const NetOptions& opt);

// Rounds toward zero; values below the half normal range (subnormal halves
// included) become a signed zero, values above it infinity, and every NaN
// the quiet NaN 0x7E00 with the sign kept.
uint16_t fp32_to_fp16_bits(float value);
// Exact for every pattern, subnormals and NaN payloads included.
float fp16_bits_to_fp32(uint16_t bits);

// A 1-D fp32 Mat of `count` elements from `count` half-precision values,
// converted by the Cast layer (exact; where the level converts with F16C or
// AVX-512 a signalling NaN comes back quiet, see layer/x86/cast_x86.h).
// `halves` needs no particular alignment. Empty when `count` is below 1 or
// the result cannot be allocated.
Mat mat_from_float16(const void* halves, int count);

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_MAT_ROUTINES_H_
