// ParamDict: the parameters of one layer, up to 32 numbered entries, each an
// int, a float or an array (a 1-D Mat of 4-byte ints or floats).
//
//   ParamDict pd;
//   if (pd.load_param(reader) != 0)
//     return -1;
//   int num_output = pd.get_int(0, 0);
//   Mat shape = pd.get_array(1, Mat());
//
// Text: entries "<id>=<value>" separated by white space. The array of id k
// is written "<-23300-k>=<count>,<e0>,<e1>,...". A token with ".", "e" or
// "E" is a float, anything else an int.
//
// Threads: one dictionary is used by one thread.
// Ownership: arrays are shared with the Mats they were set from.
// Errors: load_param logs and returns -1 for a malformed entry, an id
// outside 0..31 or an array count outside 0..kMaxParamArrayCount; entries
// read before it stay set. Getters given an id outside 0..31 return the
// default; setters ignore it.
//
// Departures from the documented behaviour:
// - Wide float accumulators. Described: the digits, the power of ten and
//   the exponent accumulate in unsigned 32-bit integers, wrapping. Here in
//   64 bits (exact to 19 digits), the exponent saturating at 100000. Why:
//   the wrapped values gave wrong numbers (10^10 wraps to 1410065408), and
//   the exponent loop ran up to 2^29 times.
// - Array counts bounded. Described: the array of count elements is made,
//   then read; a negative count leaves the entry unset and succeeds. Here a
//   count outside 0..kMaxParamArrayCount fails ("ParamDict array length %d
//   out of range"), the elements are read before the Mat is made, and a
//   failed allocation fails ("ParamDict allocate array failed"). Why: a
//   damaged count of 2^31 - 1 made an 8 GiB array before the first element
//   failed.
// - Ids range-tested. Described: getters and setters trust callers to pass
//   0..31. Here other ids give the default or are ignored. Why: a wrong id
//   indexed past the table.
#ifndef NN_RUNTIME_PARAM_DICT_H_
#define NN_RUNTIME_PARAM_DICT_H_

#include "nn_runtime/mat.h"

namespace mirava {
namespace vexa {

class ByteReader;

inline constexpr int VEXA_MAX_PARAM_COUNT = 32;
// The number under which the array of id 0 is written; id k is this minus k.
inline constexpr int kParamArrayIdBase = -23300;
// The longest array a param file may hold. Layer parameter arrays are
// shapes and short tables; a count beyond this is a damaged file.
inline constexpr int kMaxParamArrayCount = 1 << 20;

class ParamDictPrivate;

class ParamDict {
 public:
  ParamDict();
  virtual ~ParamDict();
  ParamDict(const ParamDict&) = delete;
  ParamDict& operator=(const ParamDict&) = delete;

  int get_int(int id, int def) const;
  float get_float(int id, float def) const;
  Mat get_array(int id, const Mat& def) const;

  void set_int(int id, int value);
  void set_float(int id, float value);
  void set_array(int id, const Mat& value);

  // Clears every entry, then reads entries until the text stops matching
  // "<id>=". 0 on success, -1 on a malformed entry.
  int load_param(ByteReader& reader);

 private:
  void clear();
  ParamDictPrivate* const d;
};

// The runtime's float parser of param tokens (exposed for its tests).
float parse_param_float(const char* token);

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_PARAM_DICT_H_
