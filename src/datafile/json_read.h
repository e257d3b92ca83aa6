// Reading JSON text into a small tree for the annotation file reader.
//
// nlohmann/json checks the syntax and unescapes strings; this tree keeps
// what its own DOM would lose for this format:
//   - a number beyond the range of a 64-bit float does not fail the text;
//     it marks the number and every value around it as unreadable, so that
//     each reading step can decide what that means for its element;
//   - every number keeps its exact float value, the sign of -0 included;
//   - every member of an object is kept, duplicates included (readers take
//     the last one).
// Bytes that are not valid UTF-8 read as U+FFFD, and so do \u escapes of
// unpaired surrogates.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vorn::datafile::json {

enum class Kind { Null, Boolean, Number, String, Array, Object };

// "null", "boolean", "number", "string", "array", "object".
std::string_view KindName(Kind kind);

struct Value {
  Kind kind = Kind::Null;
  bool boolean = false;
  // True for a number beyond the 64-bit float range, and for any array or
  // object that holds one at any depth.
  bool unreadable = false;
  double number = 0;
  std::string text;               // a string's contents; an out-of-range number's token
  std::vector<Value> items;       // array elements, or object member values in text order
  std::vector<std::string> keys;  // object member names, parallel to items
};

// Arrays and objects nested deeper than this make the text fail, so that no
// reading or writing step can run out of stack on hostile input.
inline constexpr int kMaxDepth = 1000;

// Parses text that must be exactly one JSON value with optional whitespace
// around it. A byte order mark, trailing text (a NUL byte included) or a
// syntax error fails.
Result<Value> Parse(std::string_view text);

// What a decoder reports when v must be read as a value of kind `want`:
// "cannot read <kind> as <want>".
Error WrongKind(const Value& v, std::string_view want);

// What a decoder reports for an unreadable v: names its first number
// beyond the float range.
Error OutOfRange(const Value& v);

// v as a nlohmann value, numbers as 64-bit floats, the last of duplicate
// keys winning. v must be readable.
nlohmann::json ToJSON(const Value& v);

}  // namespace vorn::datafile::json
