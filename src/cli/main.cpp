// vorn <folder>: the program's entry.
#include <unistd.h>

#include <csignal>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "cli/run.h"
#include "cli/stream.h"
#include "datafile/atomic.h"
#include "model/model.h"

namespace {

constexpr std::string_view kUsage =
    "usage: vorn <folder>\n"
    "\n"
    "Finds kiwi calls in every .wav and .flac under <folder> (recursively, read-only) and writes\n"
    "<file>.data beside each audio file that has calls. Existing .data files are merged, never\n"
    "overwritten; a file that already holds this filter is refused. A summary is printed on exit;\n"
    "failures are listed on stderr.\n";

// An interrupt or a termination request ends the run at once, without a
// summary, and takes the annotation file being written with it: the target
// keeps its old bytes and no temporary file is left. Once the summary has
// begun, the run is over and ends as a finished run does. Only
// async-signal-safe calls here.
extern "C" void onStop(int sig) {
  if (vorn::cli::SummaryStarted()) return;
  vorn::datafile::RemovePendingTemporary();
  ::_exit(128 + sig);
}

void handleStopSignals() {
  struct sigaction sa {};
  sa.sa_handler = onStop;
  sigemptyset(&sa.sa_mask);
  sigaddset(&sa.sa_mask, SIGINT);
  sigaddset(&sa.sa_mask, SIGTERM);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  // A closed pipe on either stream must not end a batch run.
  std::signal(SIGPIPE, SIG_IGN);
  handleStopSignals();
  vorn::TuneAllocator();
  vorn::cli::FdStream out(1), err(2);

  const std::vector<std::string_view> args(argv + 1, argv + argc);
  const bool help = args.size() == 1 && (args[0] == "-h" || args[0] == "--help");
  if (args.size() != 1 || help) {
    err.Write(kUsage);
    return help ? 0 : 2;
  }

  // The model is loaded before the folder is looked at.
  auto model = vorn::model::loadEmbedded();
  if (!model) {
    err.Write("vorn: " + model.error().Message() + "\n");
    return 1;
  }
  if (auto e = vorn::cli::run(std::string(args[0]), **model, out, err)) {
    // The message names the folder as it was given.
    err.Write("vorn: " + vorn::EscapeControls(e->Message()) + "\n");
    return 1;
  }
  return 0;
}
