// The AVX2 build of the one-phase resampling (decimate_avx2.cpp). Only
// plain integers and pointers cross this boundary, so the AVX2 file needs
// no inline code of other headers.
#pragma once

#include <cstdint>

namespace vorn::resample::avx2 {

// count (a multiple of eight) whole outputs of a filter with one phase of
// nj taps, taps[0 .. nj - 1] last to first: output m is the dot product of
// the taps with x[first + down * m ..], with exactly dot's order of
// operations, into out[m]. Every input read lies in x[0 .. n - 1]. ph is
// room for down rows of len = count + (nj - 1) / down + 1 floats, off for
// nj offsets.
void decimate(const float* taps, int64_t nj, int64_t down, const float* x, int64_t n, int64_t first,
              int64_t count, int64_t len, float* ph, int64_t* off, float* out);

}  // namespace vorn::resample::avx2
