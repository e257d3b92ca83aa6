// The annotation file's own JSON serialiser: every byte is fixed. No
// whitespace, object keys in ascending byte order, the float and string
// forms below. nlohmann's dump() differs in all three, so it is not used.
// The whole file's rules: docs/annotation-format.md.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorn::datafile::json {

// Appends a finite float: the shortest decimal that reads back to it, in
// plain form (0, 16000, 12.5, 0.000001, -0) when it is 0 or its magnitude
// is in [1e-6, 1e21), otherwise with an exponent (1e-7, 1e+21).
void AppendFloat(std::string& out, double v);

// Appends a quoted string: \" \\ \b \t \n \f \r, \u00xx for the other
// control characters, \u003c \u003e \u0026 \u2028 \u2029 for < > & and the
// line and paragraph separators, \ufffd for each byte that is not valid
// UTF-8; everything else unchanged.
void AppendString(std::string& out, std::string_view s);

// Appends v. Integers are written as integers, floats as AppendFloat.
// Fails, leaving out in an unspecified state, on a NaN or infinite number,
// on a binary value, and on nesting deeper than the reader accepts; depth
// is the nesting level of v itself (1 for a top-level container).
std::optional<Error> AppendValue(std::string& out, const nlohmann::json& v, int depth);

// Appends an object of these members, in the map's (byte) order.
std::optional<Error> AppendObject(std::string& out,
                                  const std::map<std::string, const nlohmann::json*>& members,
                                  int depth);

// An error when v is NaN or infinite: JSON has no text for it.
std::optional<Error> CheckFinite(double v);

}  // namespace vorn::datafile::json
