// vorn-table: tables of the annotation files beside a folder's recordings.
// It only reads (audio headers and annotation files) and never writes into
// the folder; selection tables go to a separate output folder.
#pragma once

#include "table/args.h"
#include "table/sink.h"

namespace vorn::table {

// One run over options.folder. Returns the exit status: 0 when the table was
// made (also when single files could not be read: each is reported on err),
// 1 when the folder or the output folder cannot be used.
int Run(const Options& options, const Sink& sink);

}  // namespace vorn::table
