// The files table: one row per recording found, with what its header and
// annotation file say and, with a saved log, what became of it in vorn's runs.
#pragma once

#include <string>
#include <vector>

#include "table/args.h"
#include "table/recording.h"
#include "table/render.h"
#include "table/saved_log.h"

namespace vorn::table {

// The table of recs; log is the saved log read for --log, or null.
// walkWarnings are this run's walk warnings ("path: why"): with a log, the
// folders they name get a row of their own, as do those the log's runs
// could not list.
Table FilesTable(const Options& o, const std::vector<Recording>& recs, SavedLog* log,
                 const std::vector<std::string>& walkWarnings);

}  // namespace vorn::table
