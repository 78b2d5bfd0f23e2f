// Convolution, SSE2: the int8 path (its preparation and forward); the
// algorithms are in convolution_int8.h.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "nn_runtime/cpu.h"
#include "nn_runtime/layer/x86/convolution_int8.h"
#include "nn_runtime/layer/x86/convolution_x86.h"
#include "nn_runtime/mat_routines.h"
#include "nn_runtime/net_options.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {
namespace sse2 {

// Prepares int8 weights and runs the int8 forward. Preparation fixes the packings, thread count,
// kernel family and algorithm, lays the weights out for them, turns the scales into dequantize
// factors and frees the original weights. The forward brings its input to 8 bits in the prepared
// packing, pads it, has the prepared algorithm write int32 sums, then requantizes or dequantizes
// those. Both halves meet in the prepared_int8_* members, so a forward needs a successful
// preparation before it.
const ConvInt8Family& Convolution_sse2::int8_family() const {
  return choose_conv_int8_family(conv_int8_family(), false);
}

// The layout step records its algorithm before it packs, so a failure has to put kNone back;
// run_int8_algorithm then returns -1 instead of reading incomplete weights.
int Convolution_sse2::create_pipeline_int8(const NetOptions& opt) {
  const int code = prepare_int8_weights(opt);
  if (code != 0) {
    prepared_int8_algorithm_ = Int8Algorithm::kNone;
    return code;
  }
  prepared_path_ = Path::kInt8;
  return 0;
}

// The layout must come first, since finish_int8_weights releases the weight_data it reads.
int Convolution_sse2::prepare_int8_weights(const NetOptions& opt) {
  const int code = create_int8_weights(opt);
  return code != 0 ? code : finish_int8_weights();
}

// Each factor undoes the weight scale and the input scale together: scales 4 and 0.5 give 1 / 2 =
// 0.5. A zero weight scale gives 0 rather than a division by zero. A NaN scale carries through to
// the factor unless nan_scale_gives_zero is set.
int Convolution_sse2::finish_int8_weights(bool nan_scale_gives_zero) {
  const int M = output_channels;
  dequant_scales.create(M, 4u);
  if (dequant_scales.empty())
    return -100;
  const float* ws = static_cast<const float*>(weight_scales.data);
  const float is = static_cast<const float*>(input_scales.data)[0];
  float* factors = static_cast<float*>(dequant_scales.data);
  for (int p = 0; p < M; p++)
    factors[p] =
        ws[p] == 0.f || (nan_scale_gives_zero && std::isnan(ws[p])) ? 0.f : 1.f / (ws[p] * is);
  weight_data.release();
  return 0;
}

// Bounds the magnitude of any output's sum: the largest per-output total of absolute weights,
// times 128, the largest int8 magnitude. With 16 inputs, a 3x3 kernel and all weights 127, that is
// 144 * 127 * 128 = 2340864. Without weight data the result is 0.
long long Convolution_sse2::int8_sum_bound() const {
  const int8_t* w = static_cast<const int8_t*>(weight_data.data);
  const size_t per_output = static_cast<size_t>(input_channels()) * kernel_area();
  long long largest = 0;
  for (int p = 0; p < output_channels && w; p++) {
    long long sum = 0;
    for (size_t i = 0; i < per_output; i++)
      sum += std::abs(static_cast<int>(w[p * per_output + i]));
    largest = std::max(largest, sum);
  }
  return 128 * largest;
}

// Sets the packings that the layout and the forward both read, and returns the thread count to
// block for. It has to run before lay_out_int8_weights.
int Convolution_sse2::set_int8_packings(const NetOptions& opt) {
  // The int8 blobs of the runtime: packing 8 with packing on and a channel
  // count that 8 divides.
  prepared_int8_in_pack_ = opt.packing_layout && input_channels() % 8 == 0 ? 8 : 1;
  // The sums hold 32-bit lanes, so they pack by 4 where the input packs by 8: 12 outputs become 3
  // channels of 4 lanes.
  prepared_int8_sum_pack_ = opt.packing_layout && output_channels % 4 == 0 ? 4 : 1;
  prepared_in_pack_ = prepared_out_pack_ = 1;
  // The count the weights are blocked for; every forward blocks its input
  // for the same one, whatever its options say.
  return load_thread_count != 0 ? load_thread_count : cpu_default_thread_count();
}

// One side with 9 or more channels is enough: 8 inputs with 16 outputs qualify, 8 with 8 do not.
bool Convolution_sse2::int8_winograd_shape(const NetOptions& opt) const {
  return kernel_w == 3 && kernel_h == 3 && dilation_w == 1 && dilation_h == 1 && stride_w == 1 &&
         stride_h == 1 && opt.winograd_conv && (opt.winograd_variant_1 || opt.winograd_variant_2) &&
         (input_channels() >= 9 || output_channels >= 9);
}

int Convolution_sse2::lay_out_int8_weights(const ConvInt8Family& family,
                                           Int8Algorithm algorithm,
                                           int threads) {
  const int C_in = input_channels();
  const int M = output_channels;
  // The family's own preparation: each family reads only its own layouts
  // (AVX2's named packers, else the 128-bit layouts), blocked for `threads`.
  NetOptions weight_opt = NetOptions();
  // The packers get fresh options holding just the thread count and packing, so the caller's other
  // settings do not influence the layout.
  weight_opt.num_threads = threads;
  weight_opt.packing_layout = prepared_int8_in_pack_ == 8;
  // Kept as a pointer and compared by address in the forward, so the family object must outlive
  // the prepared layer.
  prepared_int8_family_ = &family;
  prepared_int8_threads_ = threads;
  prepared_int8_algorithm_ = algorithm;
  Mat* prepared = nullptr;
  switch (algorithm) {
    case Int8Algorithm::kWinograd43:
      family.prepare_winograd43(weight_data, winograd_f43_weights, C_in, M, weight_opt);
      prepared = &winograd_f43_weights;
      break;
    case Int8Algorithm::kWinograd23:
      family.prepare_winograd23(weight_data, winograd_f23_weights, C_in, M, weight_opt);
      prepared = &winograd_f23_weights;
      break;
    case Int8Algorithm::kGemm:
      family.pack_gemm(weight_data, weight_gemm_int8, C_in, M, kernel_w, kernel_h, weight_opt);
      prepared = &weight_gemm_int8;
      break;
    case Int8Algorithm::kPacked:
      family.pack_direct(weight_data, weight_data_packed, C_in, M, kernel_w, kernel_h);
      prepared = &weight_data_packed;
      break;
    case Int8Algorithm::kNone:
      return -1;
  }
  // The packers' results are judged by the Mat they leave: an empty one is reported as -100.
  return prepared->empty() ? -100 : 0;
}

Convolution_sse2::Int8Algorithm Convolution_sse2::exact_int8_algorithm(const NetOptions& opt,
                                                                       int max_f23_channels) const {
  // The Winograd outputs recover a sum S exactly while |S| < 2^25 (F(4,3),
  // modulo 2^26) or 2^29 (F(2,3): its 4-fold value within 2^31). (load_model
  // refuses more than 131071 inputs per output, where the sums of the other
  // algorithms could wrap.)
  const bool winograd = int8_winograd_shape(opt);
  // The bound reads every weight, so it is computed only when the shape allows Winograd at all.
  const long long bound = winograd ? int8_sum_bound() : 0;
  // 2^25 / 128 allows an absolute weight sum below 262144. With all weights at 127, 229 inputs
  // give 229 * 9 * 127 = 261747 and pass, while 230 give 262890 and fall through to the next test.
  if (winograd && opt.winograd_variant_2 && bound < (1LL << 25))
    return Int8Algorithm::kWinograd43;
  if (winograd && opt.winograd_variant_1 && input_channels() <= max_f23_channels &&
      bound < (1LL << 29))
    return Int8Algorithm::kWinograd23;
  return opt.gemm_conv ? Int8Algorithm::kGemm : Int8Algorithm::kPacked;
}

int Convolution_sse2::create_int8_weights(const NetOptions& opt) {
  // Must precede the layout call, which reads the input packing set here.
  const int threads = set_int8_packings(opt);
  return lay_out_int8_weights(int8_family(), exact_int8_algorithm(opt, kMaxInt8F23Channels),
                              threads);
}

int Convolution_sse2::run_int8_algorithm(const Mat& padded,
                                         Mat& int32_sums,
                                         int threads,
                                         const NetOptions& opt) const {
  // The family the weights were prepared for; the processor's answers
  // must not have changed since (a replaced query in tests).
  const ConvInt8Family* family = prepared_int8_family_;
  if (family == nullptr || family != &int8_family()) {
    vexa_log(kLogError, "Convolution %s: int8 kernels prepared for %s, this processor runs %s",
             name.c_str(), family ? family->name : "none", int8_family().name);
    return -1;
  }
  // The Winograd calls take no stride or dilation because int8_winograd_shape admits only 1 for
  // both. The direct call takes no thread count, as pack_direct was given none either.
  switch (prepared_int8_algorithm_) {
    case Int8Algorithm::kWinograd43:
      return family->winograd43(padded, int32_sums, winograd_f43_weights, threads, opt);
    case Int8Algorithm::kWinograd23:
      return family->winograd23(padded, int32_sums, winograd_f23_weights, threads, opt);
    case Int8Algorithm::kGemm:
      return family->gemm(padded, int32_sums, weight_gemm_int8, kernel_w, kernel_h, dilation_w,
                          dilation_h, stride_w, stride_h, threads, opt);
    case Int8Algorithm::kPacked:
      return family->direct(padded, int32_sums, weight_data_packed, kernel_w, kernel_h, dilation_w,
                            dilation_h, stride_w, stride_h, opt);
    case Int8Algorithm::kNone:
      break;
  }
  return -1;
}

int Convolution_sse2::forward_int8(const Mat& bottom_blob,
                                   Mat& top_blob,
                                   const NetOptions& opt) const {
  return run_int8_forward(bottom_blob, top_blob, opt);
}

// Runs the same forward as the baseline; the difference comes from the layer's int8_family()
// override, consulted at preparation and again in run_int8_algorithm.
int conv_int8_forward_fma(const Convolution_sse2& layer,
                          const Mat& bottom_blob,
                          Mat& top_blob,
                          const NetOptions& opt) {
  conv_int8_probe("conv_int8_forward_fma");
  return layer.run_int8_forward(bottom_blob, top_blob, opt);
}

int Convolution_sse2::run_int8_forward(const Mat& bottom_blob,
                                       Mat& top_blob,
                                       const NetOptions& opt) const {
  if (check_input(bottom_blob, input_channels(), true) != 0)
    return -1;
  if (bottom_blob.dims != 3) {
    vexa_log(kLogError, "Convolution %s: an int8 forward takes an image (3-D) input", name.c_str());
    return -1;
  }
  NetOptions temp_opt = opt;
  // Intermediate blobs come from the temporary allocator; the output steps receive the caller's
  // opt instead.
  temp_opt.blob_alloc = opt.temp_alloc;
  Mat x8 = bottom_blob;
  // elemsize covers all lanes of an element, so this yields bits per lane: 16 bytes at packing 4
  // give 32, 8 bytes at packing 8 give 8. Packing 0 is caught before the division.
  const int bits = bottom_blob.packing == 0
                       ? 0
                       : static_cast<int>(bottom_blob.elemsize * 8 / bottom_blob.packing);
  if (bits != 8) {
    Mat quantized;
    quantize_mat(bottom_blob, quantized, input_scales, temp_opt);
    if (quantized.empty())
      return -100;
    x8 = quantized;
  }
  // The input in the packing the weights were laid out for, before and after
  // the border (the padding may hand another packing back).
  const int in_pack = prepared_int8_in_pack_;
  // Leaves the blob untouched when it already fits, and replaces it only after the repacked copy
  // is confirmed to have the wanted packing.
  auto to_prepared_packing = [&](Mat& blob) {
    if (blob.packing == in_pack)
      return true;
    Mat repacked;
    repack_mat(blob, repacked, in_pack, temp_opt);
    if (repacked.empty() || repacked.packing != in_pack)
      return false;
    blob = repacked;
    return true;
  };
  if (!to_prepared_packing(x8))
    return -100;
  Mat padded;
  if (int code = pad_bottom_blob_own_kernel(x8, padded, opt))
    return code;
  if (padded.c == 0 || padded.cstep == 0 || !to_prepared_packing(padded))
    return -100;
  // Has to come before the size formula, whose division truncates toward zero: width 2, kernel 3
  // and stride 2 would give -1 / 2 + 1 = 1 column instead of none.
  if (padded.w < dilated_kernel_w() || padded.h < dilated_kernel_h()) {
    vexa_log(kLogError,
             "Convolution %s: a %d x %d input (with its border) is smaller than the %d x %d kernel",
             name.c_str(), padded.w, padded.h, dilated_kernel_w(), dilated_kernel_h());
    return -1;
  }
  const int outw = (padded.w - dilated_kernel_w()) / stride_w + 1;
  const int outh = (padded.h - dilated_kernel_h()) / stride_h + 1;
  const int M = output_channels;
  const bool requantize = int8_scale_mode >= 101;

  Mat int32_sums;
  const int sum_pack = prepared_int8_sum_pack_;
  // The channel division is exact, since a sum packing of 4 is chosen only when 4 divides the
  // output count.
  int32_sums.create(outw, outh, M / sum_pack, 4u * sum_pack, sum_pack, opt.temp_alloc);
  if (int32_sums.empty())
    return -100;

  // A changed thread count is only logged; the run below goes on with the prepared count.
  if (load_thread_count != 0 && load_thread_count != opt.num_threads) {
    // The weights were blocked for the load-time count.
    vexa_log(kLogError, "opt.num_threads %d changed, convolution gemm will use load-time value %d",
             opt.num_threads, load_thread_count);
  }
  const int code = run_int8_algorithm(padded, int32_sums, prepared_int8_threads_, opt);
  if (code != 0)
    return code;

  // Requantizing receives the activation type and arguments, so this branch returns without
  // running activation_layer. Dequantizing gets neither, hence the in-place layer after it.
  if (requantize) {
    requantize_mat(int32_sums, top_blob, dequant_scales, output_scales, bias_data, activation_type,
                   activation_args, opt);
    return top_blob.empty() ? -100 : 0;
  }
  dequantize_mat(int32_sums, top_blob, dequant_scales, bias_data, opt);
  if (top_blob.empty())
    return -100;
  if (activation_layer)
    return activation_layer->forward_in_place(top_blob, opt);
  return 0;
}

}  // namespace sse2
}  // namespace vexa
}  // namespace mirava
