// Sources of a layer's weight arrays. In load_model a layer asks its
// ModelBin for its arrays one after another with an element count and a
// type; ReaderModelBin answers from the weight blob through a ByteReader,
// MatArrayModelBin from Mats that the caller prepared.
//
//   const unsigned char* cursor = blob;
//   MemoryByteReader reader(cursor, blob_size);
//   ReaderModelBin model_bin(reader);
//   Mat weights = model_bin.load(count, 0);
//   if (weights.empty())
//     return -100;
//
// Weight blob: the arrays of every layer in load order, no header. Type 1 is
// w raw little-endian floats. Type 0 starts with a 4-byte tag: 0x01306B47
// fp16 values, 0x000D4B38 int8 values, 0x0002C056 or 0 raw floats, any other
// tag a 256-float table followed by one byte index per element. Payloads are
// padded to a multiple of 4 bytes.
//
// Threads: one ModelBin serves one load_model pass on one thread.
// Ownership: neither model bin owns its reader or array. Raw and int8 arrays
// read through a MemoryByteReader wrap the reader's buffer without a copy.
// Errors: a short read, a negative count or an unknown type gives an empty
// Mat and an error log line.
//
// Departures from the documented behaviour:
// - Counts beyond the blob refused early. Described: the Mat is made, then
//   read. Here a count larger than the bytes left fails before anything is
//   allocated, with the short read's line ("ModelBin read %s failed %zd",
//   the bytes the read would return). The reader has a sixth operation,
//   remaining, for it. Why: a damaged count of up to 2^31 - 1 floats
//   reserved 8 GiB before the short read.
// - A negative count refused ("ModelBin load w %d invalid"). Described: no
//   check. Why: 4 x w became a huge size.
// - A misaligned raw view copied. Described: the viewed bytes are wrapped,
//   no copy. Here a view not aligned for float is copied. Why: reading a
//   float through a misaligned pointer is undefined; a blob is aligned only
//   when it starts aligned.
// - Shaped loads counted in 64 bits. Described: load of the product of the
//   sizes. Here an overflowing product fails (-1 is handed on). Why: the
//   int product overflowed.
#ifndef NN_RUNTIME_MODEL_BIN_H_
#define NN_RUNTIME_MODEL_BIN_H_

#include "nn_runtime/mat.h"

namespace mirava {
namespace vexa {

class ByteReader;

// Tags of type 0 arrays.
inline constexpr unsigned int kWeightTagFloat16 = 0x01306B47;
inline constexpr unsigned int kWeightTagInt8 = 0x000D4B38;
inline constexpr unsigned int kWeightTagFloat32 = 0x0002C056;

class ModelBin {
 public:
  virtual ~ModelBin();
  // The next array of w elements.
  virtual Mat load(int w, int type) = 0;
  // load(w * h [* d] * c, type) reshaped; an empty result is returned as is.
  virtual Mat load(int w, int h, int type);
  virtual Mat load(int w, int h, int c, int type);
  virtual Mat load(int w, int h, int d, int c, int type);
};

class ReaderModelBinPrivate;

class ReaderModelBin : public ModelBin {
 public:
  explicit ReaderModelBin(ByteReader& reader);
  ~ReaderModelBin() override;
  ReaderModelBin(const ReaderModelBin&) = delete;
  ReaderModelBin& operator=(const ReaderModelBin&) = delete;

  using ModelBin::load;
  // Type 0 (tagged) or 1 (raw floats).
  Mat load(int w, int type) override;

 private:
  ReaderModelBinPrivate* const d;
};

class MatArrayModelBinPrivate;

class MatArrayModelBin : public ModelBin {
 public:
  // The caller's array holds at least as many Mats as will be loaded; it is
  // not copied.
  explicit MatArrayModelBin(const Mat* weights);
  ~MatArrayModelBin() override;
  MatArrayModelBin(const MatArrayModelBin&) = delete;
  MatArrayModelBin& operator=(const MatArrayModelBin&) = delete;

  using ModelBin::load;
  // The next Mat (shared), whatever w and type say.
  Mat load(int w, int type) override;

 private:
  MatArrayModelBinPrivate* const d;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_MODEL_BIN_H_
