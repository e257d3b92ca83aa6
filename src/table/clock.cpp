#include "table/clock.h"

#include <cstdio>

namespace vorn::table {
namespace {

constexpr int64_t kDay = 86400;
constexpr int64_t kHour = 3600;

// Floor division, for times before 1970.
int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(int y, int m) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// The value of n decimal digits at s, or -1 when any is not a digit.
int digits(std::string_view s, size_t at, size_t n) {
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    const char c = s[i];
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

struct Civil {
  int year, month, day;
};

// The date of a day number (inverse of DaysFromCivil).
Civil civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = floorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  return {static_cast<int>(y), static_cast<int>(m), static_cast<int>(d)};
}

std::string formatDate(int64_t days) {
  const Civil c = civilFromDays(days);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", c.year, c.month, c.day);
  return buf;
}

}  // namespace

int64_t DaysFromCivil(int year, int month, int day) {
  const int64_t y = month <= 2 ? year - 1 : year;
  const int64_t era = floorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t mp = month > 2 ? month - 3 : month + 9;
  const int64_t doy = (153 * mp + 2) / 5 + day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

std::optional<ClockSeconds> StartFromName(std::string_view name) {
  const size_t dot = name.rfind('.');
  const std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
  // YYYYMMDD, the separator, HHMMSS: 15 characters at the end of the stem,
  // either the whole stem or after a non-empty prefix and "_".
  constexpr size_t kLen = 15;
  if (stem.size() < kLen) return std::nullopt;
  const size_t at = stem.size() - kLen;
  if (at != 0 && (at < 2 || stem[at - 1] != '_')) return std::nullopt;
  const char sep = stem[at + 8];
  if (sep != '_' && sep != 'T') return std::nullopt;
  const int year = digits(stem, at, 4), month = digits(stem, at + 4, 2),
            day = digits(stem, at + 6, 2);
  const int hour = digits(stem, at + 9, 2), minute = digits(stem, at + 11, 2),
            second = digits(stem, at + 13, 2);
  if (year < 0 || month < 1 || month > 12 || day < 1 || hour < 0 || minute < 0 || second < 0) {
    return std::nullopt;
  }
  if (day > daysInMonth(year, month) || hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  return DaysFromCivil(year, month, day) * kDay + hour * kHour + minute * 60 + second;
}

std::string FormatTime(ClockSeconds t) {
  const int64_t days = floorDiv(t, kDay);
  const int64_t s = t - days * kDay;
  char buf[16];
  std::snprintf(buf, sizeof buf, "T%02d:%02d:%02d", static_cast<int>(s / kHour),
                static_cast<int>(s % kHour / 60), static_cast<int>(s % 60));
  return formatDate(days) + buf;
}

std::string FormatHour(ClockSeconds hourStart) {
  const int64_t days = floorDiv(hourStart, kDay);
  const int64_t s = hourStart - days * kDay;
  char buf[16];
  std::snprintf(buf, sizeof buf, "T%02d:00", static_cast<int>(s / kHour));
  return formatDate(days) + buf;
}

std::string NightOf(ClockSeconds t) { return formatDate(floorDiv(t - kDay / 2, kDay)); }

ClockSeconds HourStart(ClockSeconds t) { return floorDiv(t, kHour) * kHour; }

}  // namespace vorn::table
