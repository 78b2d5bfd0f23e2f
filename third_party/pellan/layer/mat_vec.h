// The one matrix product of the Pellan layers, over column-major weight
// blocks as the model file stores them.
#ifndef THIRD_PARTY_PELLAN_LAYER_MAT_VEC_H_
#define THIRD_PARTY_PELLAN_LAYER_MAT_VEC_H_

namespace pellan {

// For every i below |n|: out[i] += sum over j below |k| of w[j * ld + i] * x[j],
// each product added to the running out[i] in ascending j, in single
// precision (so the result does not depend on how outputs are grouped).
void MatVecAccumulate(float* out, const float* x, const float* w, int n, int k, int ld);

}  // namespace pellan

#endif  // THIRD_PARTY_PELLAN_LAYER_MAT_VEC_H_
