// vorn-probe resample RATE: float32 samples at RATE Hz on stdin, the same
// audio at 8000 Hz on stdout; an unsupported rate's error on stderr, status 1.
#include "resample/resample.h"

#include <charconv>
#include <cstdint>

#include "probe.h"

namespace vorn::probe {
namespace {

int cmdResample(std::span<const std::string> args) {
  int64_t rate = 0;
  if (args.size() != 1) {
    WriteStderr("usage: vorn-probe resample RATE\n");
    return 2;
  }
  const std::string& text = args[0];
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), rate);
  if (ec != std::errc() || end != text.data() + text.size()) {
    WriteStderr("resample: RATE must be an integer\n");
    return 2;
  }
  const std::vector<float> samples = ReadFloatsStdin();
  auto out = resample::To8k(samples, rate);
  if (!out) {
    WriteStderr(out.error().Message() + "\n");
    return 1;
  }
  WriteFloatsStdout(out->view());
  return 0;
}

const Registration reg("resample", "RATE", cmdResample);

}  // namespace
}  // namespace vorn::probe
