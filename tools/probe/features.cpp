// vorn-probe features SPEC_JSON: float32 samples at 8000 Hz on stdin, the
// feature matrix row-major as float32 on stdout and "frames=F bins=B" on
// stderr; an invalid spec's message on stderr, status 1. SPEC_JSON is an
// object with the model header's spec keys; absent keys are zero or empty.
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "features/compute.h"
#include "probe.h"

namespace vorn::probe {
namespace {

// A small local reading of the spec keys, enough for scripts; the model
// loader has the real parser.
features::Spec parseSpec(const nlohmann::json& j) {
  features::Spec s;
  s.SampleRate = j.value("sample_rate", int64_t{0});
  s.NFFT = j.value("nfft", int64_t{0});
  s.Hop = j.value("hop", int64_t{0});
  s.FMin = j.value("fmin", 0.0);
  s.FMax = j.value("fmax", 0.0);
  s.Mel = j.value("mel", int64_t{0});
  s.Compress = j.value("compress", std::string());
  s.LogFloor = j.value("log_floor", 0.0);
  s.PcenS = j.value("pcen_s", 0.0);
  s.PcenA = j.value("pcen_alpha", 0.0);
  s.PcenD = j.value("pcen_delta", 0.0);
  s.PcenR = j.value("pcen_r", 0.0);
  s.PcenEps = j.value("pcen_eps", 0.0);
  return s;
}

int cmdFeatures(std::span<const std::string> args) {
  if (args.size() != 1) {
    WriteStderr("usage: vorn-probe features SPEC_JSON\n");
    return 2;
  }
  features::Spec spec;
  try {
    const nlohmann::json j = nlohmann::json::parse(args[0]);
    if (!j.is_object()) throw std::runtime_error("not an object");
    spec = parseSpec(j);
  } catch (const std::exception& e) {
    WriteStderr(std::string("features: bad SPEC_JSON: ") + e.what() + "\n");
    return 2;
  }
  if (auto err = spec.Validate()) {
    WriteStderr(err->Message() + "\n");
    return 1;
  }
  const std::vector<float> samples = ReadFloatsStdin();
  const features::Matrix m = features::Compute(samples, spec);
  WriteFloatsStdout(m.Data);
  WriteStderr(Format("frames=%d bins=%d\n", m.Frames, m.Bins));
  return 0;
}

const Registration reg("features", "SPEC_JSON", cmdFeatures);

}  // namespace
}  // namespace vorn::probe
