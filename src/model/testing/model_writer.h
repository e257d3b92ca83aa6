// Writing model files in tests: the loader's inverse, and random models of
// any architecture. train/replica/modelfile.py writes the same format.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::model::testing {

struct Tensor {
  std::string name;
  std::vector<int64_t> shape;
  std::vector<float> values;  // row-major
};

struct ModelFile {
  nlohmann::ordered_json header;  // without "tensors": the writer adds the directory
  std::vector<Tensor> tensors;    // in directory and data order
};

inline std::string le32(uint32_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
          static_cast<char>(v >> 24)};
}

// The header text: the header with the directory of the tensors appended.
inline std::string HeaderText(const ModelFile& m) {
  nlohmann::ordered_json h = m.header;
  h["tensors"] = nlohmann::ordered_json::array();
  for (const Tensor& t : m.tensors) h["tensors"].push_back({{"name", t.name}, {"shape", t.shape}});
  return h.dump();
}

// Magic, header length, the header text as given, and the data blocks.
inline std::string Frame(std::string_view headerText, const std::vector<Tensor>& tensors) {
  std::string out = "VORNW1\n" + le32(static_cast<uint32_t>(headerText.size()));
  out += headerText;
  for (const Tensor& t : tensors) {
    for (const float v : t.values) {
      uint32_t u;
      std::memcpy(&u, &v, 4);
      out += le32(u);
    }
  }
  return out;
}

inline std::string Bytes(const ModelFile& m) { return Frame(HeaderText(m), m.tensors); }

// Deterministic pseudo-random numbers (SplitMix64), the same on every
// machine and library version.
class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed) {}
  uint64_t next() {
    uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [-a, a).
  float sym(double a) {
    return static_cast<float>((static_cast<double>(next() >> 11) * 0x1p-53 * 2 - 1) * a);
  }

 private:
  uint64_t s_;
};

struct ArchSpec {
  std::vector<int64_t> ch;
  std::vector<std::array<int64_t, 2>> pools;
  int64_t hidden = 0;
  int64_t bins = 0;
};

inline ArchSpec EmbeddedArch() {
  return {{16, 32, 32, 64}, {{2, 2}, {2, 2}, {1, 2}, {1, 1}}, 64, 112};
}

// The embedded model's feature settings.
inline nlohmann::ordered_json EmbeddedSpec() {
  return {{"sample_rate", 8000}, {"nfft", 256}, {"hop", 125},        {"fmin", 150},
          {"fmax", 3625},        {"mel", 0},    {"compress", "log"}, {"log_floor", 1e-06}};
}

inline std::vector<float> randomValues(Rng& rng, int64_t n, double a) {
  std::vector<float> v(static_cast<size_t>(n));
  for (float& x : v) x = rng.sym(a);
  return v;
}

// A complete model of the architecture on the embedded specification, with
// weights drawn from the seed (scaled so activations stay of order one),
// the embedded rules and, when callHead is set, a call head.
inline ModelFile RandomModel(const ArchSpec& a, uint64_t seed, bool callHead = true) {
  Rng rng(seed);
  ModelFile m;
  int64_t tpool = 1, fF = a.bins;
  for (const auto& p : a.pools) tpool *= p[0], fF /= p[1];
  const int64_t fold = fF * a.ch.back();
  m.header = {{"name", "random test model"},
              {"filter", "test-filter"},
              {"dummy", false},
              {"spec", EmbeddedSpec()},
              {"mu", -9.0},
              {"sd", 2.5},
              {"arch",
               {{"ch", a.ch},
                {"pools", a.pools},
                {"hidden", a.hidden},
                {"tpool", tpool},
                {"bins", a.bins},
                {"w", 320},
                {"off", 160}}},
              {"outputs", {"kiwi", "female", "male"}},
              {"rules",
               {{"detector_threshold", 0.5},
                {"gap_multiplier", 3},
                {"min_detections", 1},
                {"top_k", 2},
                {"not_kiwi_below", 0.66},
                {"duet_at_least", 0.9}}}};
  if (callHead) {
    const int64_t n = 2 * a.hidden + 1;
    const double s = std::sqrt(3.0 / static_cast<double>(n));
    m.header["call_head"] = {{"kiwi", randomValues(rng, n, s)},
                             {"kiwi_b", rng.sym(1)},
                             {"female", randomValues(rng, n, s)},
                             {"female_b", rng.sym(1)},
                             {"male", randomValues(rng, n, s)},
                             {"male_b", rng.sym(1)},
                             {"cut", 0.6416},
                             {"duet_at_least", 0.5}};
  }
  for (size_t i = 0; i < a.ch.size(); ++i) {
    const int64_t in = i == 0 ? 1 : a.ch[i - 1];
    const std::string id = std::to_string(i);
    m.tensors.push_back({"conv" + id + ".w",
                         {a.ch[i], in, 3, 3},
                         randomValues(rng, a.ch[i] * in * 9, std::sqrt(6.0 / (9.0 * in)))});
    m.tensors.push_back({"conv" + id + ".b", {a.ch[i]}, randomValues(rng, a.ch[i], 0.1)});
  }
  m.tensors.push_back(
      {"dense.w",
       {a.hidden, fold},
       randomValues(rng, a.hidden * fold, std::sqrt(6.0 / std::max<double>(fold, 1)))});
  m.tensors.push_back({"dense.b", {a.hidden}, randomValues(rng, a.hidden, 0.1)});
  m.tensors.push_back(
      {"head.w",
       {3, a.hidden},
       randomValues(rng, 3 * a.hidden, std::sqrt(3.0 / std::max<double>(a.hidden, 1)))});
  m.tensors.push_back({"head.b", {3}, randomValues(rng, 3, 1.0)});
  return m;
}

}  // namespace vorn::model::testing
