// Parameter texts as the stored param files hold them, for tests and
// benches that write small nets: each layer's parameter text ("0=2 1=3")
// becomes a block of upper-case hexadecimal in which every text byte
// follows a filler byte and is XORed with a key that runs on through the
// whole file from kParamScrambleSeed. A plain "0=2" on a layer line is not
// read as parameters. Test-only.
//
//   std::string text = ParamText("7767517\n2 2\nInput in 0 1 data\n"
//                                "Pooling p 1 1 data out 0=0 1=2 2=2\n");
#ifndef TESTS_SUPPORT_PARAM_TEXT_H_
#define TESTS_SUPPORT_PARAM_TEXT_H_

#include <string>

#include "nn_runtime/net.h"

namespace mirava {
namespace vexa {
namespace test {

// The hexadecimal of `params` scrambled with the running `*key`, which it
// advances by one per byte.
inline std::string ScrambleParams(const std::string& params, unsigned char* key) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  for (unsigned char c : params) {
    const unsigned char filler = static_cast<unsigned char>(c * 7 + 3);
    const unsigned char scrambled = static_cast<unsigned char>(c ^ *key);
    *key = static_cast<unsigned char>(*key + 1);
    for (unsigned char byte : {filler, scrambled}) {
      hex.push_back(kDigits[byte >> 4]);
      hex.push_back(kDigits[byte & 15]);
    }
  }
  return hex;
}

// A layer line's parameter block: " =<length> <hex>", or nothing for no
// parameters.
inline std::string ParamBlock(const std::string& params, unsigned char* key) {
  if (params.empty())
    return std::string();
  const std::string hex = ScrambleParams(params, key);
  return " =" + std::to_string(hex.size()) + " " + hex;
}

// The block of a param text's first parameterised layer: its key starts at
// the seed.
inline std::string FirstParamBlock(const std::string& params) {
  unsigned char key = kParamScrambleSeed;
  return ParamBlock(params, &key);
}

// A whole param text from its plain form: on every line, the tail from the
// first token holding '=' is the layer's parameter text and becomes its
// block, keyed in file order.
inline std::string ParamText(const std::string& plain) {
  unsigned char key = kParamScrambleSeed;
  std::string text;
  size_t start = 0;
  while (start < plain.size()) {
    size_t end = plain.find('\n', start);
    if (end == std::string::npos)
      end = plain.size();
    const std::string line = plain.substr(start, end - start);
    start = end + 1;
    const size_t equals = line.find('=');
    if (equals == std::string::npos) {
      text += line + "\n";
      continue;
    }
    const size_t cut = line.rfind(' ', equals);
    text += line.substr(0, cut) + ParamBlock(line.substr(cut + 1), &key) + "\n";
  }
  return text;
}

}  // namespace test
}  // namespace vexa
}  // namespace mirava

#endif  // TESTS_SUPPORT_PARAM_TEXT_H_
