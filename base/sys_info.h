// Facts about the machine. Any thread.
#ifndef BASE_SYS_INFO_H_
#define BASE_SYS_INFO_H_

namespace base {

// The number of configured processors, read once per process and cached;
// at least 1.
int GetProcessorCount();

}  // namespace base

#endif  // BASE_SYS_INFO_H_
