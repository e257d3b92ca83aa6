// The numeric kernels of the forward pass. Activations are [channel][time]
// [frequency], row-major, 32-bit floats. Every output is computed with one
// fixed order of operations, so the fast kernels give the same bits as the
// plain reference kernels (kernels_ref.cpp) that define them.
//
// There are two sets of fast kernels: the plain ones (kernels.cpp, baseline
// instruction set) and the AVX2 ones (kernels_avx2.cpp, namespace avx2,
// multiply and add without fused multiply-add). convPool, dense and
// denseSteps run the AVX2 set when the processor has AVX2 and the plain
// set otherwise (or when cpu::ForcePlain is set).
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

// Non-overlapping max pooling: x [C][T][F] to y [C][T/pt][F/pf]; left-over
// frames and bins are dropped. Each output is the maximum of its block
// taken frame by frame, bin by bin, from -inf, keeping a value only when it
// is greater (v > r ? v : r): NaNs are passed over and, of +0 and -0, the
// first in the block stays. maxpoolRef is that definition written out.
void maxpoolRef(const float* x, int64_t C, int64_t T, int64_t F, int64_t pt, int64_t pf, float* y);

// The layout of padded rows that the AVX2 kernels read fastest: bin -1 at
// float kPadLead of a row and rows a multiple of eight floats long, so that
// in a 64-byte aligned buffer bin 0 and every whole column of eight bins
// start on a 32-byte boundary; of the three loads of a tap row, at most one
// then crosses a cache line.
inline constexpr int64_t kPadLead = 7;
static constexpr int64_t paddedRowStride(int64_t F) { return (kPadLead + F + 2 + 7) / 8 * 8; }

// One layer computed band by band, the convolution, bias, ReLU and pooling
// at once, so that the layer's full-size output never exists: only the
// pooled rows are written.
//
// The input is held with its padding written out as zeros, one row above
// and below and one bin on either side: x.p[k * x.cs + i * x.rs + j] is
// channel k, row i - 1, bin j - 1 of the band, where row -1 is the row
// above the band's first convolution row (the padding row at the top of the
// activation, or a real row) and bins -1 and F are zeros. A band of n pooled
// rows reads n * pt + 2 rows of F + 2 values from every channel.
//
// Pooled row r (r < n), channel o, bin f (f < F / pf) goes to
// y.p[o * y.cs + r * y.rs + f]; it is the maximum, as in maxpoolRef, of
// convolution rows r * pt .. r * pt + pt - 1 and bins f * pf .. f * pf +
// pf - 1, each computed as conv3x3Ref does. Bins past (F / pf) * pf are not
// pooled and not computed. With pt = pf = 1 the convolution's values are
// stored as they are (a NaN stays a NaN).
//
struct paddedRows {
  const float* p;
  int64_t cs, rs;  // channel and row strides, in floats
};
struct outRows {
  float* p;
  int64_t cs, rs;
};
struct convLayer {
  const float* w;   // [out][in][3][3], read by the plain kernel
  const float* wp;  // the same packed by packConv, read by the AVX2 kernel
  const float* b;   // [out]
  int64_t in, out, pt, pf;
};
void convPool(paddedRows x, int64_t F, const convLayer& l, int64_t n, outRows y);
void convPoolPlain(paddedRows x, int64_t F, const convLayer& l, int64_t n, outRows y);

// Writes the weights w [out][in][3][3] into wp (as many floats) in the
// order the fused kernels read them: output channels in groups of four (the
// last group the rest), and within a group of g channels starting at o0,
// at wp[o0 * in * 9 + (k * 9 + j) * g + i] the weight of output o0 + i,
// input k, tap j.
void packConv(const float* w, int64_t in, int64_t out, float* wp);

// h[u] = max(0, b[u] + sum over i in order of v[i] * w[u][i]) for u < hidden,
// i < fold. The reference takes w as [hidden][fold]; the fast kernel takes it
// transposed, wt as [fold][hidden], and runs across units.
void denseRef(const float* v, int64_t fold, const float* w, const float* b, int64_t hidden,
              float* h);
void dense(const float* v, int64_t fold, const float* wt, const float* b, int64_t hidden, float* h);
void densePlain(const float* v, int64_t fold, const float* wt, const float* b, int64_t hidden,
                float* h);
// The same for n vectors at once, v [n][fold] to h [n][hidden]: the weights
// are read once for several vectors, and each output is the same bits as
// from dense.
void denseSteps(const float* v, int64_t n, int64_t fold, const float* wt, const float* b,
                int64_t hidden, float* h);
void denseStepsPlain(const float* v, int64_t n, int64_t fold, const float* wt, const float* b,
                     int64_t hidden, float* h);

// The AVX2 kernels; only call them when Avx2Kernels() is true.
namespace avx2 {
void convPool(paddedRows x, int64_t F, const convLayer& l, int64_t n, outRows y);
void dense(const float* v, int64_t fold, const float* wt, const float* b, int64_t hidden, float* h);
void denseSteps(const float* v, int64_t n, int64_t fold, const float* wt, const float* b,
                int64_t hidden, float* h);
}  // namespace avx2

// Whether this build has the AVX2 kernels and the processor runs them.
bool Avx2Kernels();

// The set the dispatched kernels run now: "avx2" or "plain".
const char* KernelPath();

// ReLU that keeps a NaN visible rather than turning it into 0.
inline float relu(float v) { return v < 0.0f ? 0.0f : v; }

}  // namespace vorn::model
