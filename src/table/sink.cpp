/*
 * Words each message through the walk's helpers and passes it to err, line feed included, in one
 * call.
 */
#include "table/sink.h"

#include <string>

#include "walk/messages.h"

namespace vorn::table {

void Sink::Line(std::string_view line) const { err(std::string(line) + "\n"); }

void Sink::Failed(std::string_view path, const Error& why) const {
  Line(walk::FailedLine(path, why));
}

void Sink::Warning(std::string_view text) const { Line(walk::WarningLine(text)); }

}  // namespace vorn::table
