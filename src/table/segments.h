// The default table: one row per kept label of each segment.
#pragma once

#include "table/args.h"
#include "table/recording.h"
#include "table/render.h"

namespace vorn::table {

// The table with its header and no rows yet.
Table SegmentsTable();

// Appends a row to t for each kept label of r's segments.
void AddSegmentRows(const Options& o, const Recording& r, Table& t);

}  // namespace vorn::table
