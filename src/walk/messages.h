// The lines vorn and vorn-table both write on their error streams about the
// files and folders a walk listed. vorn-table also reads them back from a
// saved error stream of vorn (--files --log), by the prefixes below, so
// each form is written here once for the printers and the reader alike.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorn::walk {

// The start of a line saying a file could not be processed, read or
// written; grep '^FAILED ' finds them in a saved log.
inline constexpr std::string_view kFailedPrefix = "FAILED ";
// The start of vorn's line for a file an earlier run finished.
inline constexpr std::string_view kAlreadyDonePrefix = "already done ";
// The start of a line that reports a problem the run went on past.
inline constexpr std::string_view kWarningPrefix = "warning: ";
// The start of the line that names what a run covered, and the text between
// its count of files and its folder.
inline constexpr std::string_view kListedPrefix = "listed ";
inline constexpr std::string_view kListedUnder = " files under ";
// Between a path and why, in the FAILED lines and in the walk's warnings
// about a folder it could not list.
inline constexpr std::string_view kReasonSeparator = ": ";

// "FAILED <path>: <why>".
std::string FailedLine(std::string_view path, const Error& why);
// "already done <path>".
std::string AlreadyDoneLine(std::string_view path);
// "warning: <text>".
std::string WarningLine(std::string_view text);
// "listed <files> files under <folder>", the folder as it was given.
std::string ListedLine(int64_t files, std::string_view folder);
// "<path>: <why>", the walk's warning about a folder it could not list.
std::string UnlistedFolder(std::string_view path, const Error& why);

}  // namespace vorn::walk
