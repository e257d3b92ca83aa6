// The hourly table: calls by label and recorded seconds per recorder folder
// and clock hour, with the night each hour belongs to.
#pragma once

#include <vector>

#include "table/args.h"
#include "table/recording.h"
#include "table/render.h"
#include "table/sink.h"

namespace vorn::table {

// The table of recs; the recordings whose names give no start time (or an
// unclear one) are counted under "unknown" and reported on the sink.
Table HourlyTable(const Options& o, const std::vector<Recording>& recs, const Sink& sink);

}  // namespace vorn::table
