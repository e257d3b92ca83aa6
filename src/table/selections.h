// Selection tables: one tab-separated file per recording with calls, under
// the output folder, in the form sound-analysis programs open beside the
// recording.
#pragma once

#include <optional>

#include "base/error.h"
#include "table/args.h"
#include "table/recording.h"
#include "table/sink.h"

namespace vorn::table {

// Makes the output folder ready: it must not lie in the recordings' folder
// (links resolved), and it is created with its missing parents.
std::optional<Error> PrepareOut(const Options& o);

// Writes r's selection table (<out>/<rel>.selections.txt) when it has kept
// labels; a write that fails is reported on the sink.
void WriteSelections(const Options& o, const Recording& r, const Sink& sink);

}  // namespace vorn::table
