// Recording start times read from file names, and the calendar arithmetic
// the hourly table needs. Times are the recorder's wall-clock time as the
// name gives it, with no time zone: days are counted on the proleptic
// Gregorian calendar and every day has 86400 seconds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::table {

// Seconds since 1970-01-01 00:00:00 of the recorder's clock.
using ClockSeconds = int64_t;

// The start time a recorder wrote into a file name, for the forms
//   YYYYMMDD_HHMMSS, YYYYMMDDTHHMMSS,
//   PREFIX_YYYYMMDD_HHMMSS, PREFIX_YYYYMMDDTHHMMSS
// followed by the extension (the part from the last "."), which is ignored.
// PREFIX is any non-empty text. A name of another form, or with a date or
// time that does not exist (month 13, 30 February, hour 24), has none.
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
