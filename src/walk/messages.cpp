/*
 * Joins the header's constants with the caller's text and returns each line as a new string.
 * Nothing is escaped and no newline is added.
 */
#include "walk/messages.h"

#include <initializer_list>

#include "base/format.h"

namespace vorn::walk {
namespace {

// Copies the bytes, so the views need to last only for the call; a temporary such as Format's
// result does.
std::string concat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out += p;
  return out;
}

}  // namespace

std::string FailedLine(std::string_view path, const Error& why) {
  return concat({kFailedPrefix, path, kReasonSeparator, why.Message()});
}

std::string AlreadyDoneLine(std::string_view path) { return concat({kAlreadyDonePrefix, path}); }

std::string WarningLine(std::string_view text) { return concat({kWarningPrefix, text}); }

std::string ListedLine(int64_t files, std::string_view folder) {
  return concat({kListedPrefix, Format("%d", files), kListedUnder, folder});
}

std::string UnlistedFolder(std::string_view path, const Error& why) {
  return concat({path, kReasonSeparator, why.Message()});
}

}  // namespace vorn::walk
