// decode FILE: the file's mono samples as raw float32 on stdout, and one
// line "rate=R channels=C duration=D truncated=T" on stderr. A salvaged file
// counts as decoded; any other error is printed instead and exits 1.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "audio/audio.h"
#include "base/files.h"
#include "base/format.h"
#include "base/sys.h"
#include "probe.h"

namespace vorn::probe {
namespace {

int cmdDecode(std::span<const std::string> args) {
  if (args.size() != 1) {
    WriteStderr("usage: vorn-probe decode FILE\n");
    return 2;
  }
  auto bytes = ReadFile(args[0]);
  if (!bytes) {
    WriteStderr(bytes.error().Message() + "\n");
    return 1;
  }
  const auto [decoded, err] = audio::DecodeBytes(*bytes, args[0]);
  if (err && !decoded.Truncated) {
    WriteStderr(err->Message() + "\n");
    return 1;
  }
  WriteFloatsStdout(decoded.Samples);
  char duration[40];
  std::snprintf(duration, sizeof duration, "%.17g", decoded.Duration);
  WriteStderr(Format("rate=%d channels=%d duration=%s truncated=%d\n", decoded.Rate,
                     decoded.Channels, duration, decoded.Truncated ? 1 : 0));
  return 0;
}

const Registration reg("decode", "FILE", cmdDecode);

}  // namespace
}  // namespace vorn::probe
