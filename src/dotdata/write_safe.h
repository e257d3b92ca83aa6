// The steps of dotdata::Write after the new document is built: whether the
// target gets a new file, a merge, or nothing.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "datafile/data_file.h"

namespace vorn::dotdata {

// The error of a write whose target changed after it was read: another
// writer that does not take the folder's lock came in between.
inline const Error ErrTargetChanged{"annotation file changed since it was read"};

// How often writeSafe reads and merges again when the target keeps changing
// under it before it gives up.
inline constexpr int kChangedAttempts = 20;

// Writes fresh to target when nothing is there, merges into what is there
// otherwise, and refuses when the target's status cannot be read; all of it
// under the lock of the target's folder (datafile::FolderLock). Just before
// the rename, the target must still be what was read (the same file, size
// and times, or still absent); when it is not, the write starts again from
// what is there now. beforeCheck, for tests, runs just before that check.
std::optional<Error> writeSafe(std::string_view target, const datafile::DataFile& fresh,
                               std::string_view filter,
                               const std::function<void()>& beforeCheck = {});

// The existing file at target, read for a merge: refused (the error) when
// it cannot be read strictly, its metadata could not be kept, or it already
// holds a label of filter.
Result<datafile::DataFile> readForMerge(std::string_view target, std::string_view filter);

// Adds fresh's segments to the file at target, keeping everything the file
// held; refuses, writing nothing, when the file cannot be read strictly, or
// its metadata could not be kept, or it already holds a label of filter.
std::optional<Error> merge(std::string_view target, const datafile::DataFile& fresh,
                           std::string_view filter, const datafile::BeforeRename& check = {});

}  // namespace vorn::dotdata
