// Test GPU profiles: run a family's paths on whatever device the machine
// has (PoCL here) by replacing the classification of every device that
// later Inits classify.
//
//   gpu_runtime_test::UseGpuProfile("adreno:640:2.0");  // family:model:version
//   ...                                                  // new contexts Init
//   gpu_runtime_test::UseGpuProfile(nullptr);            // the device's own
//
// Families: other, adreno, mali, mali-t, mali-g, intel, cuda, amd. A missing
// model is 0; a missing version keeps the device's own.
#ifndef TESTS_GPU_RUNTIME_GPU_PROFILE_H_
#define TESTS_GPU_RUNTIME_GPU_PROFILE_H_

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "gpu_runtime/opencl_runtime.h"

namespace gpu_runtime_test {

// Null or "" goes back to the device's own classification.
inline void UseGpuProfile(const char* text) {
  using mirava::dvx::GpuDescription;
  using mirava::dvx::OpenCLRuntime;
  if (text == nullptr || *text == '\0') {
    OpenCLRuntime::SetGpuProfileForTesting(nullptr);
    return;
  }
  static const struct {
    const char* family;
    int type;
  } kFamilies[] = {{"other", mirava::dvx::kGpuOther},  {"adreno", mirava::dvx::kGpuAdreno},
                   {"mali", mirava::dvx::kGpuMali},    {"mali-t", mirava::dvx::kGpuMaliT},
                   {"mali-g", mirava::dvx::kGpuMaliG}, {"intel", mirava::dvx::kGpuIntel},
                   {"cuda", mirava::dvx::kGpuCuda},    {"amd", mirava::dvx::kGpuAmd}};
  const std::string profile = text;
  const std::string family = profile.substr(0, profile.find(':'));
  for (const auto& known : kFamilies) {
    if (family != known.family)
      continue;
    GpuDescription gpu;
    gpu.type = known.type;
    if (family.size() < profile.size())
      std::sscanf(profile.c_str() + family.size() + 1, "%d:%f", &gpu.model, &gpu.version);
    OpenCLRuntime::SetGpuProfileForTesting(&gpu);
    return;
  }
  ADD_FAILURE() << "GPU profile " << profile << " names no family";
}

}  // namespace gpu_runtime_test

#endif  // TESTS_GPU_RUNTIME_GPU_PROFILE_H_
