// The reference kernels: the definitions written out literally, with the
// padding as real zeros. Always built; the fast kernels are tested against
// them bit for bit.
#include <limits>

#include "model/kernels.h"

namespace vorn::model {

// Computes a 3x3 convolution with relu, a max pooling and a dense layer with relu over flat
// arrays. Activations are ordered channel, time, bin, so the convolution's output can feed the
// pooling directly. The functions share no state.
void conv3x3Ref(const float* x, int64_t in, int64_t T, int64_t F, const float* w, const float* b,
                int64_t out, float* y) {
  const auto at = [&](int64_t k, int64_t t, int64_t f) {
    return t < 0 || t >= T || f < 0 || f >= F ? 0.0f : x[(k * T + t) * F + f];
  };
  for (int64_t o = 0; o < out; ++o) {
    for (int64_t t = 0; t < T; ++t) {
      for (int64_t f = 0; f < F; ++f) {
        float s = 0.0f;
        for (int64_t k = 0; k < in; ++k) {
          const float* wk = w + (o * in + k) * 9;
          // Each input channel is summed apart before joining s; float addition rounds, so another
          // order could change bits.
          float c = 0.0f;
          for (int64_t a = 0; a < 3; ++a) {
            for (int64_t g = 0; g < 3; ++g) c = c + wk[a * 3 + g] * at(k, t - 1 + a, f - 1 + g);
          }
          s = s + c;
        }
        y[(o * T + t) * F + f] = relu(s + b[o]);
      }
    }
  }
}

void maxpoolRef(const float* x, int64_t C, int64_t T, int64_t F, int64_t pt, int64_t pf, float* y) {
  // Division drops leftovers: T = 3 with pt = 2 gives one row.
  const int64_t To = T / pt, Fo = F / pf;
  for (int64_t c = 0; c < C; ++c) {
    for (int64_t t = 0; t < To; ++t) {
      for (int64_t f = 0; f < Fo; ++f) {
        float r = -std::numeric_limits<float>::infinity();
        for (int64_t a = 0; a < pt; ++a) {
          for (int64_t g = 0; g < pf; ++g) {
            const float v = x[(c * T + t * pt + a) * F + f * pf + g];
            // Comparisons with NaN are false, so a block of only NaNs yields minus infinity.
            r = v > r ? v : r;
          }
        }
        y[(c * To + t) * Fo + f] = r;
      }
    }
  }
}

void denseRef(const float* v, int64_t fold, const float* w, const float* b, int64_t hidden,
              float* h) {
  for (int64_t u = 0; u < hidden; ++u) {
    // The sum starts from the bias, whereas the convolution adds it last.
    float s = b[u];
    for (int64_t i = 0; i < fold; ++i) s = s + v[i] * w[u * fold + i];
    h[u] = relu(s);
  }
}

}  // namespace vorn::model
