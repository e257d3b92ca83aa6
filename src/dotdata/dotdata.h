// Writing the calls of one audio file into the annotation file beside it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/error.h"
#include "calls/call.h"
#include "dotdata/label.h"

namespace vorn::dotdata {

// The cause of the refusal of an annotation file that already holds the
// writer's filter: the recording was finished by an earlier run (or by
// another run at the same time), which is no failure.
inline const Error ErrAlreadyDone{"already done"};

// Writes (or merges into) audioPath + ".data" one segment per call, each with
// its label and the filter; refuses, leaving the file untouched, when the
// existing file cannot be inspected or read strictly, or already holds filter
// (that refusal wraps ErrAlreadyDone).
std::optional<Error> Write(std::string_view audioPath, std::span<const calls::Call> calls,
                           std::span<const Label> labels, int64_t rate, double duration,
                           std::string_view filter);

// The refusal Write would return for audioPath's calls, whichever they are:
// the annotation file beside it already holds a label of filter (a file this
// detector finished before). Nothing in every other case, including an
// annotation file that Write would refuse for other reasons: those refusals
// matter only when there are calls to write. Reads the target as Write does
// and changes nothing, so a run can tell a finished file before it spends
// time detecting its calls.
std::optional<Error> FilterRefusal(std::string_view audioPath, std::string_view filter);

// The failure Write would meet for audioPath's calls, whichever they are,
// because the annotation file cannot be put beside it: its folder cannot be
// written (no permission, a read-only file system), or the annotation file
// there could not be replaced (a folder with the sticky bit, and a file
// someone else owns). "cannot write its annotation file beside it: <why>";
// nothing when the write may go ahead. Only looks: nothing is created.
std::optional<Error> WriteRefusal(std::string_view audioPath);

// Removes the temporary files that a writer which did not finish left for
// audioPath's annotation file, whatever becomes of the file in this run
// (written, refused, failed or without calls). Takes the folder's lock only
// when there is something to remove; without the lock nothing is removed,
// since a live writer's file cannot then be told from a stale one.
void RemoveStale(std::string_view audioPath);

}  // namespace vorn::dotdata
