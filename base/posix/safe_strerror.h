// Thread-safe text for errno values. Any thread may call these; errno is the
// same afterwards as before.
#ifndef BASE_POSIX_SAFE_STRERROR_H_
#define BASE_POSIX_SAFE_STRERROR_H_

#include <stddef.h>

#include <string>

namespace base {

// Writes the system's text for |error| into |buffer| (|size| bytes, always
// NUL-terminated). When the system has no text for |error| or the text does
// not fit, it writes "Error <why> while retrieving error <error>" instead,
// cut to fit (<why> is 22 or 34 here). Does nothing for a null buffer or a
// size of 0.
void SafeStrErrorToBuffer(int error, char* buffer, size_t size);

// As SafeStrErrorToBuffer, into a string of at most 255 characters.
std::string SafeStrError(int error);

}  // namespace base

#endif  // BASE_POSIX_SAFE_STRERROR_H_
