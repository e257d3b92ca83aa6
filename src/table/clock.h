// Recording start times read from file names, and the calendar arithmetic
// the hourly table needs. Times are the recorder's wall-clock time as the
// name gives it, with no time zone: days are counted on the proleptic
// Gregorian calendar and every day has 86400 seconds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vorn::table {

// Seconds since 1970-01-01 00:00:00 of the recorder's clock.
using ClockSeconds = int64_t;

// How file names carry their start times: a pattern matched against the
// whole name without its extension (the part from the last "."). In it
//   %Y  four digits, the year       %m %d  two digits, month and day
//   %H %M %S  two digits, hour, minute and second (%S may be left out: 0)
//   %O  one or more digits: seconds added to the time (an excerpt's
//       offset into the recording the time names)
//   *   any text, also none         ?  any one character
//   #   any one digit               %%, %*, %?, %#  that character itself
// and every other character stands for itself. %Y, %m, %d, %H and %M must
// each appear once; %S and %O at most once.
class TimePattern {
 public:
  // The pattern of text, or why it is not one.
  static Result<TimePattern> Parse(std::string_view text);

  struct Element {
    enum Kind { Literal, Any, One, Digit, Year, Month, Day, Hour, Minute, Second, Offset } kind;
    char c = 0;  // for Literal
  };
  const std::vector<Element>& Elements() const { return elements_; }

 private:
  std::vector<Element> elements_;
};

// The forms recorders write, tried together:
//   YYYYMMDD_HHMMSS, YYYYMMDDTHHMMSS, with a non-empty PREFIX and "_" or "-"
//   before it, and a Song Meter split's "_NNN" after it;
//   YYYYMMDDHHMMSS (14 digits) as a field delimited by "-", "_" or the
//   name's ends (DOC recorders: RFPT-LPA-20111126214502-240-60-KR6).
const std::vector<TimePattern>& RecorderPatterns();

// What a name tells of its start time.
struct NameStart {
  enum Why {
    Found,       // start holds the time
    NoTime,      // no pattern matches
    Impossible,  // a pattern matches, but with no such date or time (month 13, 30 February)
    Ambiguous,   // the name can be read as more than one start time
  } why = NoTime;
  std::optional<ClockSeconds> start;
};

// The start time the patterns give name: the one time every match of
// every pattern agrees on, with its date and time real.
NameStart ReadStart(std::string_view name, const std::vector<TimePattern>& patterns);

// ReadStart with RecorderPatterns: the start, or none.
std::optional<ClockSeconds> StartFromName(std::string_view name);

// Days since 1970-01-01 of a date, for years 0 to 9999.
int64_t DaysFromCivil(int year, int month, int day);

// "YYYY-MM-DDTHH:MM:SS".
std::string FormatTime(ClockSeconds t);

// "YYYY-MM-DDTHH:00" of the clock hour holding t.
std::string FormatHour(ClockSeconds hourStart);

// The night holding t, named by the date of its evening ("YYYY-MM-DD"): a
// night runs from noon to the next noon, so 2024-11-04T03:00 belongs to the
// night of 2024-11-03 and 2024-11-04T12:00 to the night of 2024-11-04.
std::string NightOf(ClockSeconds t);

// The start of the clock hour holding t (t rounded down to a whole hour).
ClockSeconds HourStart(ClockSeconds t);

}  // namespace vorn::table
