#include "datafile/json_read.h"

#include <cmath>
#include <cstdlib>
#include <optional>

#include "base/format.h"
#include "base/sys.h"
#include "base/utf8.h"

namespace vorn::datafile::json {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a \uXXXX escape starting at s[i], or -1.
int escapeUnit(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int unit = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    const int h = hexValue(s[k]);
    if (h < 0) return -1;
    unit = unit * 16 + h;
  }
  return unit;
}

// Length of the JSON number token starting at s[i], following the grammar
// exactly as the JSON lexer does (so both cut the text into the same
// tokens), or 0 when the grammar fails before the token is complete.
size_t scanNumber(std::string_view s, size_t i) {
  const size_t n = s.size();
  size_t j = i;
  if (s[j] == '-') ++j;
  if (j >= n || !isDigit(s[j])) return 0;
  if (s[j] == '0') {
    ++j;
  } else {
    while (j < n && isDigit(s[j])) ++j;
  }
  if (j < n && s[j] == '.') {
    ++j;
    if (j >= n || !isDigit(s[j])) return 0;
    while (j < n && isDigit(s[j])) ++j;
  }
  if (j < n && (s[j] == 'e' || s[j] == 'E')) {
    ++j;
    if (j < n && (s[j] == '+' || s[j] == '-')) ++j;
    if (j >= n || !isDigit(s[j])) return 0;
    while (j < n && isDigit(s[j])) ++j;
  }
  return j - i;
}

// One number token of the text, in text order.
struct Number {
  double value = 0;
  std::string badToken;  // the token, when it is beyond the float range
};

// The text as handed to the JSON parser, and the numbers it holds.
struct Prepared {
  std::string text;
  std::vector<Number> numbers;
};

void appendReplacement(std::string& out) { out += "\xEF\xBF\xBD"; }

// Copies a byte at or above 0x80, or U+FFFD for one that is not valid UTF-8;
// returns the number of input bytes consumed.
size_t copyNonASCII(std::string_view in, size_t i, std::string& out) {
  const Rune r = DecodeRune(in, i);
  if (!r.valid) {
    appendReplacement(out);
    return 1;
  }
  out.append(in.substr(i, r.width));
  return r.width;
}

// Copies the string starting at the quote in[i]; returns the index after it.
size_t copyString(std::string_view in, size_t i, std::string& out) {
  out.push_back(in[i++]);
  while (i < in.size()) {
    const char c = in[i];
    if (c == '"') {
      out.push_back(c);
      return i + 1;
    }
    if (static_cast<unsigned char>(c) >= 0x80) {
      i += copyNonASCII(in, i, out);
      continue;
    }
    if (c != '\\') {
      out.push_back(c);
      ++i;
      continue;
    }
    const int unit = escapeUnit(in, i);
    if (unit >= 0xD800 && unit <= 0xDFFF) {
      const int low = unit <= 0xDBFF ? escapeUnit(in, i + 6) : -1;
      if (low >= 0xDC00 && low <= 0xDFFF) {
        out.append(in.substr(i, 12));
        i += 12;
      } else {
        // An unpaired surrogate is valid JSON text but no character.
        out += "\\ufffd";
        i += 6;
      }
      continue;
    }
    out.push_back(c);
    ++i;
    // The escaped character, so that \" does not end the string.
    if (i < in.size() && static_cast<unsigned char>(in[i]) < 0x80) out.push_back(in[i++]);
  }
  return i;
}

// Rewrites the text so that the JSON parser accepts everything a lenient
// decoder would: invalid UTF-8 becomes U+FFFD, and each number beyond the
// float range is replaced by 0e0 (which the lexer ends at exactly the same
// following characters) and recorded as unreadable. Every number is read
// here, in text order, so the parser's own number values are not used.
Prepared prepare(std::string_view in) {
  Prepared p;
  p.text.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    const char c = in[i];
    if (c == '"') {
      i = copyString(in, i, p.text);
    } else if (static_cast<unsigned char>(c) >= 0x80) {
      i += copyNonASCII(in, i, p.text);
    } else if (c == '-' || isDigit(c)) {
      const size_t len = scanNumber(in, i);
      if (len == 0) {
        p.text.push_back(c);
        ++i;
        continue;
      }
      const std::string token(in.substr(i, len));
      Number num;
      num.value = std::strtod(token.c_str(), nullptr);
      if (std::isinf(num.value)) {
        num.value = 0;
        num.badToken = token;
        p.text += "0e0";
      } else {
        p.text += token;
      }
      p.numbers.push_back(std::move(num));
      i += len;
    } else {
      p.text.push_back(c);
      ++i;
    }
  }
  return p;
}

// Builds the tree from the parser's events.
class Builder {
 public:
  using json = nlohmann::json;

  explicit Builder(std::vector<Number> numbers) : numbers_(std::move(numbers)) {}

  bool null() { return add(Value{}); }
  bool boolean(bool b) {
    Value v;
    v.kind = Kind::Boolean;
    v.boolean = b;
    return add(std::move(v));
  }
  bool number_integer(json::number_integer_t i) { return number(static_cast<double>(i)); }
  bool number_unsigned(json::number_unsigned_t u) { return number(static_cast<double>(u)); }
  bool number_float(json::number_float_t d, const json::string_t&) { return number(d); }
  bool string(json::string_t& s) {
    Value v;
    v.kind = Kind::String;
    v.text = std::move(s);
    return add(std::move(v));
  }
  bool binary(json::binary_t&) { return false; }  // never produced by JSON text
  bool start_object(std::size_t) { return open(Kind::Object); }
  bool key(json::string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Kind::Array); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    // The library's messages begin with "[json.exception.parse_error.101] ".
    std::string_view text = ex.what();
    if (const size_t end = text.find("] "); !text.empty() && text[0] == '[' && end != text.npos) {
      text.remove_prefix(end + 2);
    }
    error_ = Error(std::string(text));
    return false;
  }

  std::optional<Error>& error() { return error_; }
  Value& root() { return root_; }

 private:
  // The parser's next number is the pre-scan's next one: both read the
  // same text in order, so a number the pre-scan did not find, or one of
  // another value, is a fault of this reader, never of the text. The
  // values are the same doubles, both rounded to nearest from the same
  // decimal text (an out-of-range number reaches the parser as its
  // stand-in 0e0 and is 0 in the pre-scan). Numbers the parser never
  // reaches, when it stops before the end of the text, stay unused.
  bool number(double parsed) {
    if (next_ >= numbers_.size()) Abort("json: the parser found more numbers than the pre-scan");
    Number& num = numbers_[next_++];
    if (parsed != num.value) {
      Abort(Format("json: the parser read %g where the pre-scan read %g", parsed, num.value));
    }
    Value v;
    v.kind = Kind::Number;
    v.number = num.value;
    if (!num.badToken.empty()) {
      v.unreadable = true;
      v.text = std::move(num.badToken);
    }
    return add(std::move(v));
  }

  // Places v in the open container (or as the root); returns true.
  bool add(Value v) {
    place(std::move(v));
    return true;
  }

  Value& place(Value v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return root_;
    }
    Value& parent = *open_.back();
    if (v.unreadable) parent.unreadable = true;
    if (parent.kind == Kind::Object) parent.keys.push_back(std::move(key_));
    parent.items.push_back(std::move(v));
    return parent.items.back();
  }

  bool open(Kind kind) {
    if (open_.size() >= static_cast<size_t>(kMaxDepth)) {
      error_ = Error(Format("nesting deeper than %d levels", kMaxDepth));
      return false;
    }
    Value v;
    v.kind = kind;
    // The container's own items grow only while it is the innermost one
    // open, so pointers to the open containers stay valid.
    open_.push_back(&place(std::move(v)));
    return true;
  }

  bool close() {
    const Value* done = open_.back();
    open_.pop_back();
    if (done->unreadable && !open_.empty()) open_.back()->unreadable = true;
    return true;
  }

  std::vector<Number> numbers_;
  size_t next_ = 0;
  Value root_;
  std::vector<Value*> open_;
  std::string key_;
  std::optional<Error> error_;
};

const Value* firstOutOfRange(const Value& v) {
  const Value* at = &v;
  while (at->kind == Kind::Array || at->kind == Kind::Object) {
    const Value* inner = nullptr;
    for (const Value& item : at->items) {
      if (item.unreadable) {
        inner = &item;
        break;
      }
    }
    if (inner == nullptr) return nullptr;
    at = inner;
  }
  return at->kind == Kind::Number && at->unreadable ? at : nullptr;
}

}  // namespace

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::Null:
      return "null";
    case Kind::Boolean:
      return "boolean";
    case Kind::Number:
      return "number";
    case Kind::String:
      return "string";
    case Kind::Array:
      return "array";
    case Kind::Object:
      return "object";
  }
  return "unknown";
}

Result<Value> Parse(std::string_view text) {
  // The JSON library skips a byte order mark; this format does not allow one.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected(Error("invalid character U+FEFF (byte order mark) before the value"));
  }
  Prepared prepared = prepare(text);
  Builder builder(std::move(prepared.numbers));
  const bool ok = nlohmann::json::sax_parse(prepared.text, &builder,
                                            nlohmann::json::input_format_t::json, true);
  if (!ok) {
    if (builder.error()) return std::unexpected(*builder.error());
    return std::unexpected(Error("invalid JSON text"));
  }
  // The JSON library takes a NUL byte for the end of the input. Inside a
  // string or before the value is complete that is already an error, so a
  // NUL in a text that parsed lies after the value: trailing text.
  if (text.find('\0') != text.npos) {
    return std::unexpected(Error("invalid character U+0000 (NUL) after the value"));
  }
  return std::move(builder.root());
}

Error WrongKind(const Value& v, std::string_view want) {
  return Error(Format("cannot read %s as %s", KindName(v.kind), want));
}

Error OutOfRange(const Value& v) {
  const Value* bad = firstOutOfRange(v);
  return Error(Format("number %s is out of range of a 64-bit float", bad ? bad->text : "?"));
}

nlohmann::json ToJSON(const Value& v) {
  switch (v.kind) {
    case Kind::Null:
      return nullptr;
    case Kind::Boolean:
      return v.boolean;
    case Kind::Number:
      return v.number;
    case Kind::String:
      return v.text;
    case Kind::Array: {
      nlohmann::json out = nlohmann::json::array();
      for (const Value& item : v.items) out.push_back(ToJSON(item));
      return out;
    }
    case Kind::Object: {
      nlohmann::json out = nlohmann::json::object();
      for (size_t i = 0; i < v.items.size(); ++i) out[v.keys[i]] = ToJSON(v.items[i]);
      return out;
    }
  }
  return nullptr;
}

}  // namespace vorn::datafile::json
