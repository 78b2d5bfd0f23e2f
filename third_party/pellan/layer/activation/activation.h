// The activations of Pellan layers, by their file codes: 1 sigmoid (a table
// approximation, below), 2 tanh, 3 relu, 4 leaky_relu (slope 0.01).
//
// Threads: pure functions.
#ifndef THIRD_PARTY_PELLAN_LAYER_ACTIVATION_ACTIVATION_H_
#define THIRD_PARTY_PELLAN_LAYER_ACTIVATION_ACTIVATION_H_

#include <stdint.h>

namespace pellan {

// Applies |activation| to |count| values of |source| into |destination|
// (which may be |source|). Any other code logs "Pellan Activation Not
// Support" and returns false.
bool DoActivationFunction(float* destination, const float* source, int count, int32_t activation);

// The sigmoid of the engine: tanh(v / 2) from a 201-entry table in steps of
// 0.04 with a first-order correction, mapped to (t + 1) / 2.
float PellanSigmoid(float value);

}  // namespace pellan

#endif  // THIRD_PARTY_PELLAN_LAYER_ACTIVATION_ACTIVATION_H_
