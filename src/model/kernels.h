// The numeric kernels of the forward pass. Activations are [channel][time]
// [frequency], row-major, 32-bit floats. Every output is computed with one
// fixed order of operations, so the fast kernels give the same bits as the
// plain reference kernels (kernels_ref.cpp) that define them.
//
// There are two sets of fast kernels: the plain ones (kernels.cpp, baseline
// instruction set) and the AVX2 ones (kernels_avx2.cpp, multiply and add
// without fused multiply-add). conv3x3, dense and maxpool run the AVX2 set
// when the processor has AVX2 and the plain set otherwise; the choice is
// made once, on first use.
#pragma once

#include <cstdint>

namespace vorn::model {

// 3x3 convolution with padding 1 and stride 1, bias, then ReLU: x is
// [in][T][F], w [out][in][3][3], b [out], y [out][T][F]. For each output the
// sum runs over the input channels in order; each channel's nine products
// (previous frame first, lower bin first) are summed on their own and then
// added; the bias comes last.
void conv3x3Ref(const float* x, int64_t in, int64_t T, int64_t F, const float* w, const float* b,
                int64_t out, float* y);
void conv3x3(const float* x, int64_t in, int64_t T, int64_t F, const float* w, const float* b,
             int64_t out, float* y);
void conv3x3Plain(const float* x, int64_t in, int64_t T, int64_t F, const float* w, const float* b,
                  int64_t out, float* y);

// Adds one input channel's 3x3 contribution to an output row of F bins: acc
// [f] += the products of w (nine taps) with rows prev, cur and next around
// bin f. prev or next is null at the edge of the activation; products with
// padding are left out.
void row3(float* acc, const float* w, const float* prev, const float* cur, const float* next,
          int64_t F);

// Non-overlapping max pooling: x [C][T][F] to y [C][T/pt][F/pf]; left-over
// frames and bins are dropped.
void maxpool(const float* x, int64_t C, int64_t T, int64_t F, int64_t pt, int64_t pf, float* y);
void maxpoolPlain(const float* x, int64_t C, int64_t T, int64_t F, int64_t pt, int64_t pf,
                  float* y);

// h[u] = max(0, b[u] + sum over i in order of v[i] * w[u][i]) for u < hidden,
// i < fold. The reference takes w as [hidden][fold]; the fast kernel takes it
// transposed, wt as [fold][hidden], and runs across units.
void denseRef(const float* v, int64_t fold, const float* w, const float* b, int64_t hidden,
              float* h);
void dense(const float* v, int64_t fold, const float* wt, const float* b, int64_t hidden, float* h);
void densePlain(const float* v, int64_t fold, const float* wt, const float* b, int64_t hidden,
                float* h);

// The AVX2 kernels; only call them when Avx2Kernels() is true.
void conv3x3Avx2(const float* x, int64_t in, int64_t T, int64_t F, const float* w, const float* b,
                 int64_t out, float* y);
void maxpoolAvx2(const float* x, int64_t C, int64_t T, int64_t F, int64_t pt, int64_t pf, float* y);
void denseAvx2(const float* v, int64_t fold, const float* wt, const float* b, int64_t hidden,
               float* h);

// Whether this build has the AVX2 kernels and the processor runs them.
bool Avx2Kernels();

// The set conv3x3, dense and maxpool run now: "avx2" or "plain".
const char* KernelPath();

// With true, conv3x3, dense and maxpool run the plain set even where AVX2
// is available; with false, they go back to the detected choice. For tests
// and benchmarks that compare the two sets in one program.
void ForcePlainKernels(bool plain);

// ReLU that keeps a NaN visible rather than turning it into 0.
inline float relu(float v) { return v < 0.0f ? 0.0f : v; }

}  // namespace vorn::model
