// The DSP library's fast Fourier transform engine: real and complex
// single-precision transforms on four-lane vectors, between caller buffers,
// without allocating. Its client is the real FFT object ZelFft
// (zel_fft.h); other modules go through that object.
//
//   ZelFftEngineSetup* setup = ZelFftEngine_NewSetup(512, kFftReal);
//   ZelFftEngine_TransformOrdered(setup, signal, spectrum, work, kFftForward);
//   ZelFftEngine_DestroySetup(setup);
//
// Sizes: a real transform takes N a multiple of 32, a complex transform N a
// multiple of 16, and in both N/4 must factor completely into 2, 3, 4 and 5
// (96, 128, 160, 256, 320, 512, 640, 1024, 1280, 12288 are all valid; 224 is
// not). At most kZelFftEngineMaxFloats floats per buffer: 24576 real points,
// 12288 complex points.
//
// Layouts (the ordered layout, the only one a transform reads or writes):
//   real: [X0.re, X(N/2).re, X1.re, X1.im, ..., X(N/2-1).re, X(N/2-1).im];
//         the DC and Nyquist bins, whose imaginary parts are zero, share the
//         first pair;
//   complex: re, im of X0 ... X(N-1), interleaved.
// Sign: forward X(k) = sum x(j) exp(-2 pi i j k / N). No scaling in either
// direction: backward after forward gives N times the input.
//
// Buffers: float arrays starting on a 16-byte boundary, N floats for the real
// kind and 2N for the complex kind (input, output and work alike).
//
// Builds: on processors with AVX the transforms run a build that computes
// two butterflies at once in its wider vectors; every result equals the
// baseline four-lane build's bit for bit.
//
// Threads: a setup is never written after creation; any number of threads
// may transform with one setup at once, each with its own buffers.
// Ownership: the caller owns the setup (ZelFftEngine_DestroySetup) and all
// buffers.
// Errors: ZelFftEngine_NewSetup answers null for a refused size or when
// memory runs out; transforms have no failure path.
//
// Departure from the documented behaviour: a setup was described for any
// size that factors (besides the multiples above). Here sizes whose buffer
// exceeds kZelFftEngineMaxFloats floats are refused with null. Why: a
// transform without a work buffer takes one of the transform's size on the
// calling thread's stack, so an unbounded size (an FFT length read from a
// model graph) overflowed the stack of the thread that ran it. 96 KiB
// covers every size the library and the vocoder transform; the model
// adapter's layers transform a refused length directly.
#ifndef SRC_COMMON_ZEL_FFT_ENGINE_H_
#define SRC_COMMON_ZEL_FFT_ENGINE_H_

#include <stdint.h>

enum ZelFftTransform : int32_t { kFftReal = 0, kFftComplex = 1 };
enum ZelFftDirection : int32_t { kFftForward = 0, kFftBackward = 1 };

// The largest buffer of a setup, in floats.
constexpr int32_t kZelFftEngineMaxFloats = 24576;

struct ZelFftEngineSetup;

// A setup for transforms of size |n| and kind |kind|; null when the size is
// refused or memory runs out.
ZelFftEngineSetup* ZelFftEngine_NewSetup(int32_t n, ZelFftTransform kind);
// Null accepted.
void ZelFftEngine_DestroySetup(ZelFftEngineSetup* setup);

// Forward: signal |input| to ordered spectrum |output|; backward: ordered
// spectrum to signal. |work| is an aligned buffer of the transform's size, or
// null for storage on the calling thread's stack. |input| may be |output|;
// |work| must differ from both.
void ZelFftEngine_TransformOrdered(const ZelFftEngineSetup* setup,
                                   const float* input,
                                   float* output,
                                   float* work,
                                   ZelFftDirection direction);

// Two forward transforms of the real kind at once: |input_a| to |output_a|
// and |input_b| to |output_b|, each exactly as TransformOrdered computes it.
// Runs only where the processor has AVX (two transforms side by side in its
// wider vectors); answers false and does nothing elsewhere, or for the
// complex kind, and the caller then transforms one after the other. All five
// buffers 32-byte aligned and distinct; |work| holds 4N floats.
bool ZelFftEngine_TransformPairForward(const ZelFftEngineSetup* setup,
                                       const float* input_a,
                                       const float* input_b,
                                       float* output_a,
                                       float* output_b,
                                       float* work);
// Whether ZelFftEngine_TransformPairForward runs on this processor.
bool ZelFftEngine_HasPairForward();

// Between the ordered layout and the engine's internal layout, the order in
// which the transforms' lane combination leaves a spectrum: blocks of
// vectors in which the real and the imaginary parts of four bins sit in
// separate vectors (for the complex kind, internal vector pair k holds the
// bins of ordered pairs 4(k/4 + (k mod 4) N/16) onwards). Forward maps
// internal to ordered, backward ordered to internal. |input| and |output|
// are distinct buffers. The transforms run it as their last forward and
// first backward step.
void ZelFftEngine_Reorder(const ZelFftEngineSetup* setup,
                          const float* input,
                          float* output,
                          ZelFftDirection direction);

#endif  // SRC_COMMON_ZEL_FFT_ENGINE_H_
