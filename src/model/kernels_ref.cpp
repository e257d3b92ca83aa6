// The reference kernels: the definitions written out literally, with the
// padding as real zeros. Always built; the fast kernels are tested against
// them bit for bit.
#include "model/kernels.h"

namespace vorn::model {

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

void denseRef(const float* v, int64_t fold, const float* w, const float* b, int64_t hidden,
              float* h) {
  for (int64_t u = 0; u < hidden; ++u) {
    float s = b[u];
    for (int64_t i = 0; i < fold; ++i) s = s + v[i] * w[u * fold + i];
    h[u] = relu(s);
  }
}

}  // namespace vorn::model
