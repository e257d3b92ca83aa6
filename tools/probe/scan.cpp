// vorn-probe scan AUDIO [MODEL]: the per-file chain on one file, with the
// embedded model or the model file MODEL ("-" for the embedded one).
// Writes one JSON object on stdout:
//   {"rate":R,"duration":D,"truncated":B,"starts":[...],"probs":[[k,f,m],...],
//    "calls":[{"start":S,"end":E,"segments":N},...],
//    "labels":[{"species":...,"calltype":...,"certainty":...},...]}
// floats as the shortest decimals that read back exactly (probabilities at
// 32-bit precision). A load or processing error: its text on stderr, exit 1.
#include <cmath>
#include <fstream>
#include <memory>

#include "base/files.h"
#include "base/format.h"
#include "chain/chain.h"
#include "datafile/json_write.h"
#include "model/cnn.h"
#include "probe.h"

namespace vorn::probe {
namespace {

// JSON has no NaN or infinity, so a non-finite value becomes null.
void appendDouble(std::string& out, double v) {
  if (std::isfinite(v)) {
    datafile::json::AppendFloat(out, v);
  } else {
    out += "null";
  }
}

// Kept apart from appendDouble because widening to double would print more digits: 0.1f would come
// out as 0.10000000149011612.
void appendFloat32(std::string& out, float v) {
  out += std::isfinite(v) ? Format("%g", v) : std::string("null");
}

// The caller owns the model either way. A CNN read from a file is moved to the heap so that it is
// returned through the same base pointer as the embedded one.
Result<std::unique_ptr<const model::Model>> loadModel(const std::string& path) {
  if (path == "-") return model::loadEmbedded();
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(Errorf("open %s: cannot read the model file", path));
  auto cnn = model::LoadCNN(in);
  if (!cnn) return std::unexpected(cnn.error());
  return std::make_unique<const model::CNN>(std::move(*cnn));
}

// Writes the keys in a fixed order. Lists put a comma before every element but the first, so an
// empty list gives [] and starts of 0 and 5 give [0,5].
std::string toJSON(const chain::Analysis& a) {
  const chain::result& r = a.r;
  std::string out = Format("{\"rate\":%d,\"duration\":", r.rate);
  appendDouble(out, r.duration);
  out += Format(",\"truncated\":%v,\"starts\":[", r.truncated);
  for (size_t i = 0; i < a.starts.size(); ++i) out += (i ? "," : "") + std::to_string(a.starts[i]);
  out += "],\"probs\":[";
  for (size_t i = 0; i < a.probs.size(); ++i) {
    out += i ? ",[" : "[";
    for (size_t k = 0; k < 3; ++k) {
      if (k) out += ",";
      appendFloat32(out, a.probs[i][k]);
    }
    out += "]";
  }
  out += "],\"calls\":[";
  for (size_t i = 0; i < r.calls.size(); ++i) {
    out += i ? ",{\"start\":" : "{\"start\":";
    appendDouble(out, r.calls[i].Start);
    out += ",\"end\":";
    appendDouble(out, r.calls[i].End);
    out += Format(",\"segments\":%d}", r.calls[i].Segments);
  }
  out += "],\"labels\":[";
  for (size_t i = 0; i < r.labels.size(); ++i) {
    out += i ? ",{\"species\":" : "{\"species\":";
    datafile::json::AppendString(out, r.labels[i].Species);
    out += ",\"calltype\":";
    datafile::json::AppendString(out, r.labels[i].CallType);
    out += Format(",\"certainty\":%d}", r.labels[i].Certainty);
  }
  out += "]}\n";
  return out;
}

int cmdScan(std::span<const std::string> args) {
  if (args.empty() || args.size() > 2) {
    WriteStderr("usage: vorn-probe scan AUDIO [MODEL]\n");
    return 2;
  }
  // The model is loaded before the audio is read, so when both are bad the model's error is the
  // one printed.
  auto loaded = loadModel(args.size() == 2 ? args[1] : "-");
  if (!loaded) {
    WriteStderr(loaded.error().Message() + "\n");
    return 1;
  }
  chain::job j;
  j.path = args[0];
  auto data = ReadFile(args[0]);
  if (data) {
    j.data = std::move(*data);
  } else {
    // A read failure is handed to the chain inside the job instead of ending the command here.
    j.err = data.error();
  }
  // The job is moved from and must not be used afterwards; loaded keeps owning the model until the
  // function returns.
  const chain::Analysis a = chain::analyse(std::move(j), **loaded);
  // Checked before anything is written, so stdout stays empty on an error.
  if (a.r.err) {
    WriteStderr(a.r.err->Message() + "\n");
    return 1;
  }
  WriteStdout(toJSON(a));
  return 0;
}

// Constructing this object is what adds the command. Being const and in an unnamed namespace, it
// can share its name with the other subcommands' objects.
const Registration reg("scan", "AUDIO [MODEL]", cmdScan);

}  // namespace
}  // namespace vorn::probe
