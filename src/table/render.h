// A table's rows and the text forms it is written in.
#pragma once

#include <string>
#include <vector>

namespace vorn::table {

// A table's rows, each with as many fields as the header.
struct Table {
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;
};

// CSV: fields holding a comma, a double quote, a carriage return or a line
// feed are enclosed in double quotes, with each double quote doubled; every
// record ends in a line feed.
std::string RenderCSV(const Table& t);

// Tab-separated: backslash, tab, carriage return and line feed inside a
// field are written \\, \t, \r and \n; every record ends in a line feed.
std::string RenderTSV(const Table& t);

// Seconds in the shortest form that reads back to the same number (12.5, 0,
// 0.000001), as the annotation files write them.
std::string Seconds(double v);

}  // namespace vorn::table
