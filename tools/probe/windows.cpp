// vorn-probe windows [MODEL [N]]
//
// Runs the model's window scoring (WindowFeats) over a feature matrix.
// MODEL is a model file, or "-" (or nothing) for the embedded model.
// stdin: the matrix as little-endian float32, row-major, the model's `bins`
//   values per frame; the frame count is the number of values / bins.
// N: the number of windows to score; by default every window that lies
//   wholly inside the matrix: (frames - w) / off + 1, or 0 when frames < w.
// stdout, little-endian float32: N triples [kiwi, female, male], window by
//   window, then N feature vectors of `hidden` values, window by window.
// Exit status 1 with the error on stderr when the model does not load or
// the input is not a whole number of frames; 2 for bad arguments.
#include <charconv>
#include <fstream>

#include "model/cnn.h"
#include "probe.h"

namespace vorn::probe {
namespace {

int cmdWindows(std::span<const std::string> args) {
  if (args.size() > 2) {
    WriteStderr("usage: vorn-probe windows [MODEL [N]]\n");
    return 2;
  }
  Result<model::CNN> m = std::unexpected(Error("no model"));
  if (args.empty() || args[0] == "-") {
    auto embedded = model::loadEmbedded();
    if (!embedded) {
      WriteStderr(embedded.error().Message() + "\n");
      return 1;
    }
    m = dynamic_cast<const model::CNN&>(**embedded);
  } else {
    std::ifstream in(args[0], std::ios::binary);
    if (!in) {
      WriteStderr("cannot open " + args[0] + "\n");
      return 1;
    }
    m = model::LoadCNN(in);
  }
  if (!m) {
    WriteStderr(m.error().Message() + "\n");
    return 1;
  }
  const model::Arch& a = m->Header().Arch;

  features::Matrix x;
  const std::vector<float> values = ReadFloatsStdin();
  x.Data.assign(values.begin(), values.end());
  x.Bins = a.Bins;
  if (a.Bins <= 0 || std::ssize(x.Data) % a.Bins != 0) {
    WriteStderr("input is not a whole number of frames\n");
    return 1;
  }
  x.Frames = std::ssize(x.Data) / a.Bins;

  int64_t n = x.Frames < a.W ? 0 : (x.Frames - a.W) / a.Off + 1;
  if (args.size() == 2) {
    const auto [end, ec] = std::from_chars(args[1].data(), args[1].data() + args[1].size(), n);
    if (ec != std::errc() || end != args[1].data() + args[1].size() || n < 0) {
      WriteStderr("N must be a number of windows\n");
      return 2;
    }
  }

  const model::WindowScores s = m->WindowFeats(x, n);
  std::vector<float> out;
  for (const model::Triple& t : s.Probs) out.insert(out.end(), t.begin(), t.end());
  for (const std::vector<float>& f : s.Feats) out.insert(out.end(), f.begin(), f.end());
  WriteFloatsStdout(out);
  return 0;
}

const Registration reg("windows", "[MODEL [N]]", cmdWindows);

}  // namespace
}  // namespace vorn::probe
