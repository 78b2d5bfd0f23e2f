// The JSON reader: a value that parses writes out, and that text reads back
// and writes out again unchanged (one round later when whole doubles are
// written as integers, see below).
//
// Input: one option byte (bits 0-1 reader options, bits 2-5 writer options),
// then the JSON text.
#include <string>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "fuzz/fuzz_target.h"

MIRAVA_FUZZ_TARGET(json) {
  mirava_fuzz::InputReader input(data, size);
  const uint8_t options = input.Byte();
  const int read_options =
      options & (base::kJsonAllowTrailingCommas | base::kJsonReplaceInvalidCharacters);
  // Bytes values never come out of the reader, so kJsonOmitBytes changes
  // nothing; the other three shape the text.
  const int write_options =
      (options >> 2) & (base::kJsonOmitBytes | base::kJsonIntegralDoublesAsIntegers |
                        base::kJsonPrettyPrint | base::kJsonSixDecimals);
  const std::string text = input.Rest();
  const std::optional<base::Value> value =
      base::JsonReader::Read(text.data(), text.size(), read_options);
  if (!value)
    return 0;

  std::string written;
  FUZZ_CHECK(base::JsonWriter::WriteWithOptions(*value, write_options, &written));
  // The writer's text is plain JSON: no reader leniency is needed.
  const std::optional<base::Value> read_back =
      base::JsonReader::Read(written.data(), written.size());
  FUZZ_CHECK(read_back);
  std::string rewritten;
  FUZZ_CHECK(base::JsonWriter::WriteWithOptions(*read_back, write_options, &rewritten));
  if (!(write_options & base::kJsonIntegralDoublesAsIntegers)) {
    FUZZ_CHECK(rewritten == written);
    return 0;
  }
  // Fixed decimals may round a double to a whole number ("0.000000" for
  // 1e-7), which this option then writes as an integer: the text settles one
  // round later.
  const std::optional<base::Value> settled =
      base::JsonReader::Read(rewritten.data(), rewritten.size());
  FUZZ_CHECK(settled);
  std::string settled_text;
  FUZZ_CHECK(base::JsonWriter::WriteWithOptions(*settled, write_options, &settled_text));
  FUZZ_CHECK(settled_text == rewritten);
  return 0;
}
