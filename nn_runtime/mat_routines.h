// One-shot tensor transformations and the half-precision conversions.
//
//   Mat weights = mat_from_float16(halves, count);
//   Mat padded;
//   copy_pad_border(blob, padded, 1, 1, 1, 1, 0, 0.f, opt);
//   if (padded.empty())
//     return -100;
//
// The border, packing, flatten, cast and quantisation routines run the layer
// type that implements them once (a LayerWrapper of the best instruction
// set: create, load_param, create_pipeline, forward, destroy_pipeline,
// delete), so they give exactly what a net's layer of that type gives.
//
// Threads: every call builds its own layer; any thread, any number at once.
// Errors: nothing is returned; when a step fails, `dst` is what the layer
// left (often unchanged or empty): callers test it. The cut-border routines
// log borders wider than the source and leave `dst` untouched. A routine
// whose layer type has no class in this build leaves `dst` untouched.
#ifndef NN_RUNTIME_MAT_ROUTINES_H_
#define NN_RUNTIME_MAT_ROUTINES_H_

#include <cstdint>

#include "nn_runtime/mat.h"

namespace mirava {
namespace vexa {

class NetOptions;

// Padding (type 0 constant, 1 replicate, 2 reflect) around a 1- to 4-D blob.
void copy_pad_border(const Mat& src,
                     Mat& dst,
                     int top,
                     int bottom,
                     int left,
                     int right,
                     int type,
                     float value,
                     const NetOptions& opt);
void copy_pad_border_3d(const Mat& src,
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
void copy_cut_border(const Mat& src,
                     Mat& dst,
                     int top,
                     int bottom,
                     int left,
                     int right,
                     const NetOptions& opt);
void copy_cut_border_3d(const Mat& src,
                        Mat& dst,
                        int top,
                        int bottom,
                        int left,
                        int right,
                        int front,
                        int behind,
                        const NetOptions& opt);
// dst in `packing`; a blob that packing does not divide arrives unchanged.
void repack_mat(const Mat& src, Mat& dst, int packing, const NetOptions& opt);
void flatten_mat(const Mat& src, Mat& dst, const NetOptions& opt);
void cast_mat_fp32_to_fp16(const Mat& src, Mat& dst, const NetOptions& opt);
void cast_mat_int8_to_fp32(const Mat& src, Mat& dst, const NetOptions& opt);
void cast_mat_fp32_to_bf16(const Mat& src, Mat& dst, const NetOptions& opt);
void cast_mat_bf16_to_fp32(const Mat& src, Mat& dst, const NetOptions& opt);
void quantize_mat(const Mat& src, Mat& dst, const Mat& scale_data, const NetOptions& opt);
void dequantize_mat(const Mat& src,
                    Mat& dst,
                    const Mat& scale_data,
                    const Mat& bias_data,
                    const NetOptions& opt);
void requantize_mat(const Mat& src,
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

// A 1-D fp32 Mat of `count` elements from `count` half-precision values.
// `halves` needs no particular alignment.
Mat mat_from_float16(const void* halves, int count);

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_MAT_ROUTINES_H_
