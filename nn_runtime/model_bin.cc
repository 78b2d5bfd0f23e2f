/*
 * Reads the weight arrays that layers ask for, either from a byte stream or from Mats the caller
 * prepared. For tagged arrays, ReaderModelBin::load reads a 4-byte tag and passes the rest of the
 * stream to the helper for that payload; the raw, int8 and fp16 helpers try to view the reader's
 * bytes before they fall back to a read. The shaped loads multiply their sizes and go through the
 * same virtual one-dimensional load. Nothing but the current position links one call to the next,
 * so arrays have to be requested in their stored order.
 */
#include "nn_runtime/model_bin.h"

#include <sys/types.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "nn_runtime/byte_reader.h"
#include "nn_runtime/mat_routines.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {
namespace {

// A one-byte index can select each of the 256 entries and nothing beyond them, so the lookup in
// load_table needs no range test.
constexpr size_t kTableEntries = 256;

// Scratch buffers are 2-D byte Mats of whole 4-byte rows, so that byte
// counts beyond the int range of one dimension still fit.
size_t round_up4(size_t value) {
  // 5 becomes (5 + 3) / 4 * 4 = 8, while 8 and 0 stay as they are.
  return (value + 3) / 4 * 4;
}

// The log formats print counts with %zd, which expects a signed argument.
ssize_t signed_count(size_t count) {
  return static_cast<ssize_t>(count);
}

// False, with the short read's log line, when the reader holds fewer than
// `bytes` bytes: a count read from a damaged file then fails before anything
// is allocated. The line carries what the read would return: the bytes left
// after the `before` bytes that precede the part named `what`.
bool bytes_left(ByteReader& reader, size_t bytes, const char* what, size_t before = 0) {
  const size_t left = reader.remaining();
  // A reader that cannot tell its size passes here; the callers then catch a short read by
  // comparing the count that was read.
  if (left == ByteReader::kUnknownSize || bytes <= left)
    return true;
  // With 1100 bytes left and a 1024-byte table ahead of the indexes, the line reports 76. When
  // fewer than `before` bytes are left it reports 0, as the unsigned difference would wrap.
  vexa_log(kLogError, "ModelBin read %s failed %zd", what,
           signed_count(left > before ? left - before : 0));
  return false;
}

// w raw floats: wrapped in place when the reader can view them (and they
// are aligned for float access), else copied.
Mat load_raw(ByteReader& reader, int w) {
  const size_t bytes = static_cast<size_t>(w) * sizeof(float);
  const void* view = nullptr;
  // A view counts only when it covers the whole array; with any other result the bytes are read
  // into a new Mat.
  if (reader.view_bytes(bytes, &view) == bytes) {
    // The wrapped Mat points into the reader's buffer, which therefore has to outlive it.
    // Net::load_model keeps weights_buffer for this reason.
    if (reinterpret_cast<uintptr_t>(view) % alignof(float) == 0)
      return Mat(w, const_cast<void*>(view), 4u);
    Mat copy;
    copy.create(w, 4u);
    if (!copy.empty())
      std::memcpy(copy.data, view, bytes);
    return copy;
  }
  if (!bytes_left(reader, bytes, "weight_data"))
    return Mat();
  Mat m;
  m.create(w, 4u);
  if (m.empty())
    return m;
  const size_t read = reader.read_bytes(m.data, bytes);
  if (read != bytes) {
    vexa_log(kLogError, "ModelBin read weight_data failed %zd", signed_count(read));
    return Mat();
  }
  return m;
}

// The stream holds w bytes padded to a multiple of 4. For w = 10, twelve bytes are taken and the
// Mat shows ten, so the next array starts after the padding.
Mat load_int8(ByteReader& reader, int w) {
  const size_t bytes = round_up4(static_cast<size_t>(w));
  const void* view = nullptr;
  if (reader.view_bytes(bytes, &view) == bytes)
    return Mat(w, const_cast<void*>(view), 1u);
  if (!bytes_left(reader, bytes, "int8_weights"))
    return Mat();
  Mat buffer;
  // The scratch Mat is bytes / 4 wide and 4 high: w = 10 gives 3 by 4, which holds the 12 bytes.
  buffer.create(static_cast<int>(bytes / 4), 4, 1u);
  if (buffer.empty())
    return Mat();
  std::memset(buffer.data, 0, bytes);
  const size_t read = reader.read_bytes(buffer.data, bytes);
  if (read != bytes) {
    vexa_log(kLogError, "ModelBin read int8_weights failed %zd", signed_count(read));
    return Mat();
  }
  Mat m;
  m.create(w, 1u);
  if (!m.empty())
    std::memcpy(m.data, buffer.data, static_cast<size_t>(w));
  return m;
}

// Halves are expanded to fp32 in a new Mat, so even a viewed payload does not tie the result to
// the reader's buffer. For w = 3 the payload is 6 bytes, padded to 8.
Mat load_fp16(ByteReader& reader, int w) {
  const size_t bytes = round_up4(2 * static_cast<size_t>(w));
  const void* view = nullptr;
  if (reader.view_bytes(bytes, &view) == bytes)
    return mat_from_float16(view, w);
  if (!bytes_left(reader, bytes, "float16_weights"))
    return Mat();
  Mat buffer;
  buffer.create(static_cast<int>(bytes / 4), 4, 1u);
  if (buffer.empty())
    return Mat();
  const size_t read = reader.read_bytes(buffer.data, bytes);
  if (read != bytes) {
    vexa_log(kLogError, "ModelBin read float16_weights failed %zd", signed_count(read));
    return Mat();
  }
  return mat_from_float16(buffer.data, w);
}

// Both parts are checked against the bytes left before the result is allocated, because each
// element takes one byte in the stream but four in memory.
Mat load_table(ByteReader& reader, int w) {
  const size_t table_bytes = sizeof(float) * kTableEntries;
  if (!bytes_left(reader, table_bytes, "quantization_value"))
    return Mat();
  if (!bytes_left(reader, table_bytes + round_up4(static_cast<size_t>(w)), "index_array",
                  table_bytes))
    return Mat();
  Mat m;
  m.create(w, 4u);
  if (m.empty())
    return m;
  float table[kTableEntries];
  size_t read = reader.read_bytes(table, sizeof(table));
  if (read != sizeof(table)) {
    vexa_log(kLogError, "ModelBin read quantization_value failed %zd", signed_count(read));
    return Mat();
  }
  const size_t bytes = round_up4(static_cast<size_t>(w));
  Mat indexes;
  indexes.create(static_cast<int>(bytes / 4), 4, 1u);
  if (indexes.empty())
    return Mat();
  read = reader.read_bytes(indexes.data, bytes);
  if (read != bytes) {
    vexa_log(kLogError, "ModelBin read index_array failed %zd", signed_count(read));
    return Mat();
  }
  // Read as unsigned, so byte 0xFF selects entry 255 and not -1.
  const unsigned char* index = static_cast<const unsigned char*>(indexes.data);
  float* values = static_cast<float*>(m.data);
  for (int i = 0; i < w; i++)
    values[i] = table[index[i]];
  return m;
}

}  // namespace

ModelBin::~ModelBin() = default;

// The element count of a shaped load; -1 when the sizes are negative or the
// count leaves the int range.
static int shaped_count(int64_t w, int64_t h, int64_t d, int64_t c) {
  if (w < 0 || h < 0 || d < 0 || c < 0)
    return -1;
  int64_t count = w;
  for (int64_t size : {h, d, c}) {
    // Dividing tests the product before it is formed: 65536 x 65536 fails because 65536 exceeds
    // 2147483647 / 65536 = 32767. A zero size skips the division and makes the count 0.
    if (size != 0 && count > INT32_MAX / size)
      return -1;
    count *= size;
  }
  return static_cast<int>(count);
}

Mat ModelBin::load(int w, int h, int type) {
  Mat m = load(shaped_count(w, h, 1, 1), type);
  return m.empty() ? m : m.reshape(w, h);
}

Mat ModelBin::load(int w, int h, int c, int type) {
  Mat m = load(shaped_count(w, h, 1, c), type);
  return m.empty() ? m : m.reshape(w, h, c);
}

Mat ModelBin::load(int w, int h, int d, int c, int type) {
  Mat m = load(shaped_count(w, h, d, c), type);
  return m.empty() ? m : m.reshape(w, h, d, c);
}

// Holds the reader by reference, so the reader must outlive the model bin.
class ReaderModelBinPrivate {
 public:
  explicit ReaderModelBinPrivate(ByteReader& reader) : reader(reader) {}
  ByteReader& reader;
};

ReaderModelBin::ReaderModelBin(ByteReader& reader) : d(new ReaderModelBinPrivate(reader)) {}

ReaderModelBin::~ReaderModelBin() {
  delete d;
}

Mat ReaderModelBin::load(int w, int type) {
  if (w < 0) {
    vexa_log(kLogError, "ModelBin load w %d invalid", w);
    return Mat();
  }
  // Type 1 has no tag, so the payload starts at the current position.
  if (type == 1)
    return load_raw(d->reader, w);
  if (type != 0) {
    vexa_log(kLogError, "ModelBin load type %d not implemented", type);
    return Mat();
  }
  unsigned char tag_bytes[4];
  const size_t read = d->reader.read_bytes(tag_bytes, sizeof(tag_bytes));
  if (read != sizeof(tag_bytes)) {
    vexa_log(kLogError, "ModelBin read flag_struct failed %zd", signed_count(read));
    return Mat();
  }
  // Assembled lowest byte first, so the tag has the same value on hosts of either byte order.
  const uint32_t tag =
      static_cast<uint32_t>(tag_bytes[0]) | static_cast<uint32_t>(tag_bytes[1]) << 8 |
      static_cast<uint32_t>(tag_bytes[2]) << 16 | static_cast<uint32_t>(tag_bytes[3]) << 24;
  switch (tag) {
    case kWeightTagFloat32:
    case 0:
      return load_raw(d->reader, w);
    case kWeightTagInt8:
      return load_int8(d->reader, w);
    case kWeightTagFloat16:
      return load_fp16(d->reader, w);
    // The unrecognised tag is dropped, and the table starts right after it.
    default:
      return load_table(d->reader, w);
  }
}

class MatArrayModelBinPrivate {
 public:
  explicit MatArrayModelBinPrivate(const Mat* weights) : next(weights) {}
  const Mat* next;
};

MatArrayModelBin::MatArrayModelBin(const Mat* weights) : d(new MatArrayModelBinPrivate(weights)) {}

MatArrayModelBin::~MatArrayModelBin() {
  delete d;
}

// Hands out the current Mat and steps to the next. The end of the array is not known here, so the
// caller must not load more often than the array is long; a null array gives an empty Mat on each
// call.
Mat MatArrayModelBin::load(int /*w*/, int /*type*/) {
  if (!d->next)
    return Mat();
  return *d->next++;
}

}  // namespace vexa
}  // namespace mirava
