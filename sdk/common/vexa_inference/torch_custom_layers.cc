/*
 * Implements five extra layer types: a forward real FFT, an inverse FFT of the product of two
 * spectra, the real and imaginary halves of a spectrum, and a standard deviation. The transforms
 * and the deviation run along the height, separately for each x. Complex data is kept as 2c
 * channels, the c real ones first, so channel i pairs with channel c + i; the FFT and split layers
 * all rely on this order. RegisterTorchCustomLayers hands the creators to a net and has to run
 * before the net loads a param file that names these types.
 */
#include "sdk/common/vexa_inference/torch_custom_layers.h"

#include <math.h>
#include <string.h>

#include <memory>
#include <vector>

#include "nn_runtime/layer.h"
#include "nn_runtime/mat.h"
#include "nn_runtime/net.h"
#include "nn_runtime/net_options.h"
#include "src/common/zel_fft.h"

namespace {

using mirava::vexa::Layer;
using mirava::vexa::Mat;
using mirava::vexa::NetOptions;

constexpr int kOutOfMemory = -100;
constexpr int kInvalidInput = -1;
constexpr size_t kFloatBytes = 4;

// Steps by cstep, which can exceed the plane's size because of padding between channels. The const
// covers the Mat's header alone: the returned floats are writable, and layers use this for their
// output too.
float* ChannelOf(const Mat& mat, int i) {
  return static_cast<float*>(mat.data) + mat.cstep * static_cast<size_t>(i);
}

// The real transform of one length: the DSP library's FFT where it takes the
// length, else a direct transform in double precision, so that every
// length of at least 1 works. Forward: X[k] = (1/n) sum x[t] e^(-2 pi i k t/n)
// for k = 0..n/2; inverse: the unscaled real inverse of n/2 + 1 bins (the
// imaginary parts of bin 0, and of bin n/2 for even n, ignored).
class RealTransform {
 public:
  explicit RealTransform(int n) : n_(n), bins_(n / 2 + 1) {
    // A null result selects the direct transform. Its tables hold one full period of n steps, so
    // every angle needed is a table index modulo n.
    fft_ = ZelFft_Create(n, n / 2, false);
    if (!fft_) {
      cos_.resize(static_cast<size_t>(n));
      sin_.resize(static_cast<size_t>(n));
      for (int j = 0; j < n; ++j) {
        const double angle = 2.0 * M_PI * j / n;
        cos_[static_cast<size_t>(j)] = cos(angle);
        sin_[static_cast<size_t>(j)] = sin(angle);
      }
    }
  }
  ~RealTransform() { ZelFft_Free(fft_); }
  RealTransform(const RealTransform&) = delete;
  RealTransform& operator=(const RealTransform&) = delete;

  bool ok() const { return fft_ || cos_.size() == static_cast<size_t>(n_); }
  int bins() const { return bins_; }

  void Forward(const float* samples, float* real, float* imag) const {
    if (fft_) {
      ZelFft_Forward(fft_, samples, real, imag, n_);
      return;
    }
    for (int k = 0; k < bins_; ++k) {
      double re = 0;
      double im = 0;
      size_t phase = 0;
      for (int t = 0; t < n_; ++t) {
        re += samples[t] * cos_[phase];
        im -= samples[t] * sin_[phase];
        // Keeps phase equal to k * t modulo n without a large product. One subtraction is enough
        // because k is at most n/2: for n = 5 and k = 2 the indexes run 0, 2, 4, 1, 3.
        phase += static_cast<size_t>(k);
        if (phase >= static_cast<size_t>(n_))
          phase -= static_cast<size_t>(n_);
      }
      // The whole scale sits in this direction: a constant signal of 1 gives bin 0 the value 1,
      // and Inverse returns that 1 undivided.
      real[k] = static_cast<float>(re / n_);
      imag[k] = static_cast<float>(im / n_);
    }
  }

  void Inverse(const float* real, const float* imag, float* samples) const {
    if (fft_) {
      ZelFft_Inverse(fft_, real, imag, samples, n_);
      return;
    }
    const bool has_nyquist = n_ % 2 == 0;
    // Bins with a mirrored partner in the missing upper half count twice; bin 0 and, for even n,
    // bin n/2 have none. For n = 6 the loop doubles bins 1 and 2 and bin 3 is added once below;
    // for n = 5 it doubles bins 1 and 2 and nothing is left over.
    const int last = has_nyquist ? bins_ - 1 : bins_;
    for (int t = 0; t < n_; ++t) {
      double sum = real[0];
      // The loop starts at bin 1, whose angle at sample t is t steps, so the index starts at t and
      // not at 0.
      size_t phase = static_cast<size_t>(t);
      for (int k = 1; k < last; ++k) {
        sum += 2.0 * (real[k] * cos_[phase] - imag[k] * sin_[phase]);
        phase += static_cast<size_t>(t);
        if (phase >= static_cast<size_t>(n_))
          phase -= static_cast<size_t>(n_);
      }
      if (has_nyquist && n_ > 1)
        sum += (t % 2 ? -1.0 : 1.0) * real[bins_ - 1];
      samples[t] = static_cast<float>(sum);
    }
  }

 private:
  const int n_;
  const int bins_;
  ZelFft* fft_ = nullptr;
  std::vector<double> cos_;
  std::vector<double> sin_;
};

class TorchRfftLayer : public Layer {
 public:
  // Goes with the forward that takes one Mat in and one out. TorchIrfftLayer has two inputs, so it
  // leaves the flag alone and implements the vector form.
  TorchRfftLayer() { single_blob_io = true; }

  int forward(const Mat& bottom, Mat& top, const NetOptions& opt) const override {
    const int w = bottom.w;
    const int n = bottom.h;
    const int c = bottom.c;
    const int bins = n / 2 + 1;
    // A 1 x 512 input with one channel becomes 1 x 257 with two, real then imaginary.
    top.create(w, bins, 2 * c, kFloatBytes, opt.blob_alloc);
    // The height is tested before a RealTransform is built, because that needs a length of at
    // least 1.
    if (top.empty() || n < 1)
      return kOutOfMemory;
    RealTransform transform(n);
    if (!transform.ok())
      return kOutOfMemory;
    std::vector<float> column(w > 1 ? static_cast<size_t>(n) : 0);
    std::vector<float> real(w > 1 ? static_cast<size_t>(bins) : 0);
    std::vector<float> imag(w > 1 ? static_cast<size_t>(bins) : 0);
    for (int i = 0; i < c; ++i) {
      const float* in = ChannelOf(bottom, i);
      float* out_real = ChannelOf(top, i);
      float* out_imag = ChannelOf(top, c + i);
      // With a width of 1 a column is already contiguous, so the transform works on the channel
      // memory directly and the scratch vectors stay empty.
      if (w == 1) {
        transform.Forward(in, out_real, out_imag);
        continue;
      }
      for (int x = 0; x < w; ++x) {
        // Samples of one column lie w floats apart; they are gathered for the transform and its
        // bins are scattered back with the same stride.
        for (int t = 0; t < n; ++t)
          column[static_cast<size_t>(t)] = in[static_cast<size_t>(t) * w + x];
        transform.Forward(column.data(), real.data(), imag.data());
        for (int k = 0; k < bins; ++k) {
          out_real[static_cast<size_t>(k) * w + x] = real[static_cast<size_t>(k)];
          out_imag[static_cast<size_t>(k) * w + x] = imag[static_cast<size_t>(k)];
        }
      }
    }
    return 0;
  }
};

class TorchIrfftLayer : public Layer {
 public:
  int forward(const std::vector<Mat>& bottoms,
              std::vector<Mat>& tops,
              const NetOptions& opt) const override {
    if (bottoms.size() < 2 || tops.empty())
      return kInvalidInput;
    const Mat& a = bottoms[0];
    const Mat& b = bottoms[1];
    // B is read with A's shape: anything else would read past B.
    if (a.w != b.w || a.h != b.h || a.d != b.d || a.c != b.c || a.h < 2)
      return kInvalidInput;
    const int w = a.w;
    const int bins = a.h;
    // The length is taken to be even: 257 bins give 512 samples. An odd length does not survive
    // the round trip, as 5 samples give 3 bins and those come back as 4 samples.
    const int n = 2 * bins - 2;
    const int complex_channels = a.c / 2;
    Mat& top = tops[0];
    top.create(w, n, complex_channels, kFloatBytes, opt.blob_alloc);
    if (top.empty())
      return kOutOfMemory;
    RealTransform transform(n);
    if (!transform.ok())
      return kOutOfMemory;
    std::vector<float> real(static_cast<size_t>(bins));
    std::vector<float> imag(static_cast<size_t>(bins));
    std::vector<float> column(w > 1 ? static_cast<size_t>(n) : 0);
    for (int i = 0; i < complex_channels; ++i) {
      const float* ar = ChannelOf(a, i);
      const float* ai = ChannelOf(a, complex_channels + i);
      const float* br = ChannelOf(b, i);
      const float* bi = ChannelOf(b, complex_channels + i);
      float* out = ChannelOf(top, i);
      for (int x = 0; x < w; ++x) {
        for (int k = 0; k < bins; ++k) {
          const size_t at = static_cast<size_t>(k) * w + x;
          // The complex product of A and B, bin by bin; after the inverse this amounts to a
          // circular convolution of the two signals.
          real[static_cast<size_t>(k)] = ar[at] * br[at] - ai[at] * bi[at];
          imag[static_cast<size_t>(k)] = ar[at] * bi[at] + ai[at] * br[at];
        }
        if (w == 1) {
          transform.Inverse(real.data(), imag.data(), out);
          continue;
        }
        transform.Inverse(real.data(), imag.data(), column.data());
        for (int t = 0; t < n; ++t)
          out[static_cast<size_t>(t) * w + x] = column[static_cast<size_t>(t)];
      }
    }
    return 0;
  }
};

// Copies |count| channels of |bottom| from |first| on into |top|.
void CopyChannels(const Mat& bottom, int first, int count, Mat& top) {
  // Counts the floats in use without padding. Copying channel by channel lets the two Mats have
  // different channel strides.
  const size_t plane = static_cast<size_t>(bottom.w) * bottom.h * (bottom.dims == 4 ? bottom.d : 1);
  for (int i = 0; i < count; ++i)
    memcpy(ChannelOf(top, i), ChannelOf(bottom, first + i), plane * kFloatBytes);
}

// A top of |bottom|'s shape with |channels| channels.
void CreateLike(const Mat& bottom, int channels, Mat& top, const NetOptions& opt) {
  // Depth is kept for 4-D input; input of any other rank gets a 3-D top.
  if (bottom.dims == 4)
    top.create(bottom.w, bottom.h, bottom.d, channels, kFloatBytes, opt.blob_alloc);
  else
    top.create(bottom.w, bottom.h, channels, kFloatBytes, opt.blob_alloc);
}

class TorchRealLayer : public Layer {
 public:
  TorchRealLayer() { single_blob_io = true; }

  int forward(const Mat& bottom, Mat& top, const NetOptions& opt) const override {
    // One channel holds no imaginary half: the input is its own real part.
    if (bottom.c == 1) {
      top = bottom;
      return 0;
    }
    CreateLike(bottom, bottom.c / 2, top, opt);
    if (top.empty())
      return kOutOfMemory;
    CopyChannels(bottom, 0, bottom.c / 2, top);
    return 0;
  }
};

class TorchImagLayer : public Layer {
 public:
  TorchImagLayer() { single_blob_io = true; }

  int forward(const Mat& bottom, Mat& top, const NetOptions& opt) const override {
    if (bottom.c > 1) {
      CreateLike(bottom, bottom.c / 2, top, opt);
      if (top.empty())
        return kOutOfMemory;
      // Starts where TorchRealLayer's range ends. With 5 channels that layer takes 0 and 1, this
      // one 2 and 3, and channel 4 goes to neither.
      CopyChannels(bottom, bottom.c / 2, bottom.c / 2, top);
      return 0;
    }
    CreateLike(bottom, bottom.c, top, opt);
    if (top.empty())
      return kOutOfMemory;
    // A single channel counts as purely real, so its imaginary part is all zeros, written
    // explicitly into the new storage.
    memset(top.data, 0, top.total() * kFloatBytes);
    return 0;
  }
};

class TorchStdLayer : public Layer {
 public:
  TorchStdLayer() { single_blob_io = true; }

  int forward(const Mat& bottom, Mat& top, const NetOptions& opt) const override {
    const int w = bottom.w;
    const int h = bottom.h;
    const int slices = bottom.dims == 4 ? bottom.d : 1;
    if (bottom.dims == 4)
      top.create(w, 1, slices, bottom.c, kFloatBytes, opt.blob_alloc);
    else
      top.create(w, 1, bottom.c, kFloatBytes, opt.blob_alloc);
    if (top.empty() || h < 1)
      return kOutOfMemory;
    // Divides by h - 1, the sample deviation, but by 1 for a single row, where h - 1 would give
    // 0/0; the result there is 0. Rows 1, 2, 3, 4 have mean 2.5 and squares 5, so the output is
    // sqrt(5/3), about 1.29.
    const float divisor = h >= 3 ? static_cast<float>(h - 1) : 1.0f;
    for (int i = 0; i < bottom.c; ++i) {
      const float* in = ChannelOf(bottom, i);
      float* out = ChannelOf(top, i);
      for (int s = 0; s < slices; ++s) {
        // The depth slices of one channel follow each other without gaps, w * h floats each.
        const float* slice = in + static_cast<size_t>(s) * w * h;
        for (int x = 0; x < w; ++x) {
          float sum = 0;
          for (int row = 0; row < h; ++row)
            sum += slice[static_cast<size_t>(row) * w + x];
          const float mean = sum / static_cast<float>(h);
          float squares = 0;
          for (int row = 0; row < h; ++row) {
            const float deviation = slice[static_cast<size_t>(row) * w + x] - mean;
            squares += deviation * deviation;
          }
          out[static_cast<size_t>(s) * w + x] = sqrtf(squares / divisor);
        }
      }
    }
    return 0;
  }
};

template <typename LayerType>
Layer* CreateLayer(void* /*userdata*/) {
  // Gives each layer class a plain function to register; the user data is ignored, and
  // registration passes null for it.
  return new LayerType();
}

}  // namespace

int RegisterTorchCustomLayers(mirava::vexa::Net* net) {
  // The table is local, but the names are string literals and the creators are functions, so the
  // pointers the net keeps outlast this call.
  const struct {
    const char* type;
    mirava::vexa::LayerCreator creator;
  } kTypes[] = {
      {"torch.fft.rfft", &CreateLayer<TorchRfftLayer>},
      {"torch.fft.irfft", &CreateLayer<TorchIrfftLayer>},
      {"torch.real", &CreateLayer<TorchRealLayer>},
      {"torch.imag", &CreateLayer<TorchImagLayer>},
      {"torch.std", &CreateLayer<TorchStdLayer>},
  };
  for (const auto& type : kTypes) {
    const int result = net->register_layer_type(type.type, type.creator, nullptr, nullptr);
    // The first failure ends the loop and its code is returned as it is; types registered before
    // it are not withdrawn.
    if (result != 0)
      return result;
  }
  return 0;
}
