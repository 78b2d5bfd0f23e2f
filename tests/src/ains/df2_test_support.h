// What the tests of the two df2 filters share: seeded noise, the fixture
// that installs the network double's script, the recurrent outputs fed back
// plus one, and the check that the network's histories move on by a hop.
// Test-only.
#ifndef TESTS_SRC_AINS_DF2_TEST_SUPPORT_H_
#define TESTS_SRC_AINS_DF2_TEST_SUPPORT_H_

#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <random>
#include <vector>

#include "gtest/gtest.h"
#include "tests/src/ains/fake_vexa_inference.h"

namespace df2_test {

// |count| samples of Gaussian noise of standard deviation |amplitude|,
// clipped to 16 bits; the same for the same |seed|.
inline std::vector<int16_t> Noise(size_t count, double amplitude, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> normal(0.0, amplitude);
  std::vector<int16_t> samples(count);
  for (int16_t& s : samples)
    s = static_cast<int16_t>(std::max(-32768.0, std::min(32767.0, normal(rng))));
  return samples;
}

// A recurrent output: the input |fed| to the network in this run, plus one
// per value (so that a test can count runs), as a w x 1 tensor.
inline int FedBackPlusOne(const std::vector<float>& fed, fake_vexa::FakeTensor* out) {
  out->Resize(static_cast<int>(fed.size()), 1, 1);
  for (size_t i = 0; i < fed.size(); ++i)
    out->values()[i] = fed[i] + 1.0f;
  return 0;
}

// The ERB history (input 0, |erb_bands| a hop) and the interleaved spectrum
// history (input 1, |spectrum_values| a hop) of run |now| hold three hops,
// oldest first, the first two being the last two of run |before|.
inline void ExpectHistoriesMoveOn(const fake_vexa::Inputs& now,
                                  const fake_vexa::Inputs& before,
                                  size_t erb_bands,
                                  size_t spectrum_values) {
  ASSERT_EQ(now.at(0).size(), 3 * erb_bands);
  ASSERT_EQ(now.at(1).size(), 3 * spectrum_values);
  EXPECT_TRUE(std::equal(now.at(0).begin(), now.at(0).begin() + 2 * erb_bands,
                         before.at(0).begin() + erb_bands));
  EXPECT_TRUE(std::equal(now.at(1).begin(), now.at(1).begin() + 2 * spectrum_values,
                         before.at(1).begin() + spectrum_values));
}

// Installs |script_| for the filters the test makes; |gain_| is the band
// gain a network double answers.
class Df2FilterTest : public ::testing::Test {
 protected:
  void SetUp() override { fake_vexa::CurrentScript() = &script_; }
  void TearDown() override { fake_vexa::CurrentScript() = nullptr; }

  fake_vexa::Script script_;
  float gain_ = 1.0f;
};

}  // namespace df2_test

#endif  // TESTS_SRC_AINS_DF2_TEST_SUPPORT_H_
