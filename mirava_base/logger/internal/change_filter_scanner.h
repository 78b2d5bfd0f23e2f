// Value-change descriptions for the numbers of a printf-style call.
//
// Departures from the documented behaviour:
// - "L" length. Described: 'd' and 'i' read 64 bits only with 'l', 'll', 'j',
//   'z' or 't'. Here "%Ld" reads a long long too. Why: vsnprintf reads one
//   there: the documented walk went out of step with the arguments, which is
//   undefined.
#ifndef MIRAVA_BASE_LOGGER_INTERNAL_CHANGE_FILTER_SCANNER_H_
#define MIRAVA_BASE_LOGGER_INTERNAL_CHANGE_FILTER_SCANNER_H_

#include <stdarg.h>

#include "mirava_base/logger/log_filter_description.h"

namespace mirava {
namespace logger_internal {

// Walks |format| once, taking the arguments in step with it, and appends one
// description per numeric conversion, in format order: integers (signed ones
// sign-extended to 64 bits, unsigned ones zero-extended) as integer value
// changes, floating conversions as floating ones. Strings, characters,
// pointers, "*" widths and precisions are skipped. Consumes |args| (pass a
// copy). A null format adds nothing.
void ScanFormatForChangeFilters(const char* format, va_list args, LogFilterDescriptions* out);

}  // namespace logger_internal
}  // namespace mirava

#endif  // MIRAVA_BASE_LOGGER_INTERNAL_CHANGE_FILTER_SCANNER_H_
