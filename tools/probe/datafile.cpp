// vorn-probe datafile PATH [--lenient]: reads an annotation file (strictly
// unless --lenient) and writes it back to stdout in the writer's exact bytes.
#include "datafile/data_file.h"
#include "probe.h"

namespace vorn::probe {
namespace {

int cmdDatafile(std::span<const std::string> args) {
  bool strict = true;
  if (args.size() == 2 && args[1] == "--lenient") {
    strict = false;
  } else if (args.size() != 1) {
    WriteStderr("usage: vorn-probe datafile PATH [--lenient]\n");
    return 2;
  }
  auto file = datafile::parseDataFile(args[0], strict);
  if (!file) {
    WriteStderr(file.error().Message() + "\n");
    return 1;
  }
  auto bytes = file->Encode();
  if (!bytes) {
    WriteStderr(bytes.error().Message() + "\n");
    return 1;
  }
  WriteStdout(*bytes);
  return 0;
}

const Registration reg("datafile", "PATH [--lenient]", cmdDatafile);

}  // namespace
}  // namespace vorn::probe
