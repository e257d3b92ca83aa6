/*
 * Turns a Table into text: render walks the header and the rows, and the field writer passed to it
 * decides how CSV or TSV protects a field. Both forms share the separators and line ends this way.
 */
#include "table/render.h"

#include <string_view>

#include "datafile/json_write.h"

namespace vorn::table {

namespace {

void appendCSVField(std::string& out, std::string_view f) {
  if (f.find_first_of(",\"\r\n") == std::string_view::npos) {
    out += f;
    return;
  }
  out += '"';
  for (char c : f) {
    // With the outer quotes, say "hi" becomes "say ""hi""".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

void appendTSVField(std::string& out, std::string_view f) {
  // One pass over the input: the backslashes added here are never themselves escaped again.
  for (char c : f) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
}

template <class AppendField>
std::string render(const Table& t, char sep, AppendField append) {
  std::string out;
  auto record = [&](const std::vector<std::string>& fields) {
    for (size_t i = 0; i < fields.size(); ++i) {
      // The separator goes before each field but the first, so empty fields still count: two of
      // them give a lone comma.
      if (i > 0) out += sep;
      append(out, fields[i]);
    }
    out += '\n';
  };
  record(t.header);
  for (const auto& r : t.rows) record(r);
  return out;
}

}  // namespace

std::string RenderCSV(const Table& t) { return render(t, ',', appendCSVField); }

std::string RenderTSV(const Table& t) { return render(t, '\t', appendTSVField); }

std::string Seconds(double v) {
  std::string out;
  datafile::json::AppendFloat(out, v);
  return out;
}

}  // namespace vorn::table
