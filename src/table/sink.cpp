#include "table/sink.h"

#include <string>

#include "base/format.h"

namespace vorn::table {

void Sink::Line(std::string_view line) const { err(std::string(line) + "\n"); }

void Sink::Failed(std::string_view path, const Error& why) const {
  Line(Format("FAILED %s: %v", path, why));
}

}  // namespace vorn::table
