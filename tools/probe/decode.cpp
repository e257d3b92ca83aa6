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
#include "base/format.h"
#include "base/sys.h"
#include "probe.h"

namespace vorn::probe {
namespace {

Result<std::vector<uint8_t>> readFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(SysError("open " + path, errno));
  std::vector<uint8_t> bytes;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) bytes.reserve(static_cast<size_t>(st.st_size));
  uint8_t buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      ::close(fd);
      return std::unexpected(SysError("read " + path, code));
    }
    bytes.insert(bytes.end(), buf, buf + n);
  }
  ::close(fd);
  return bytes;
}

int cmdDecode(std::span<const std::string> args) {
  if (args.size() != 1) {
    WriteStderr("usage: vorn-probe decode FILE\n");
    return 2;
  }
  auto bytes = readFile(args[0]);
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
