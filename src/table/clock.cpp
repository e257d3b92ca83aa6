/*
 * Reads start times out of file names and turns clock seconds into dates, hours and nights.
 * TimePattern::Parse makes a list of elements from a pattern text, Matcher walks that list against
 * a name, and timeOf turns each completed match into seconds or rejects it. ReadStart runs this
 * over several patterns and gives a time only if all the real dates it finds agree. The formatting
 * functions go the other way, and all of them rely on floor division to be right before 1970.
 */
#include "table/clock.h"

#include <cstdio>
#include <functional>

#include "base/format.h"

namespace vorn::table {
namespace {

constexpr int64_t kDay = 86400;
constexpr int64_t kHour = 3600;

// Floor division, for times before 1970.
int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  // C++ division rounds toward zero: -1 / 86400 is 0 with remainder -1, so the signs differ and q
  // becomes -1, the day before 1970-01-01.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12, as it indexes the array unchecked; timeOf tests the month before it calls
// this.
int daysInMonth(int y, int m) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

struct Civil {
  int year, month, day;
};

// The date of a day number (inverse of DaysFromCivil).
Civil civilFromDays(int64_t z) {
  // Moves day 0 to 0000-03-01. With years that start in March, the leap day is the last day of its
  // year, and 400 such years are always 146097 days.
  z += 719468;
  const int64_t era = floorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365. The last term matters on the final day of an
  // era alone: 146096 would otherwise give year 400 instead of 399.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0. For 3 November doy is 247, so mp is 1237 / 153 = 8, the day is
  // 247 - 245 + 1 = 3 and the month 11.
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close a year that began the March before, so their calendar year is one
  // higher.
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
  // (153 * mp + 2) / 5 is the number of days before the month, counted from 1 March: 0, 31, 61, 92
  // and so on.
  const int64_t doy = (153 * mp + 2) / 5 + day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 2000-03-01 era is 5 and doe 0, which gives 730485 - 719468 = 11017.
  return era * 146097 + doe - 719468;
}

Result<TimePattern> TimePattern::Parse(std::string_view text) {
  using E = Element;
  TimePattern p;
  // Indexed by Kind, so Offset has to stay the last enumerator.
  int seen[E::Offset + 1] = {};
  auto fail = [&](std::string_view why) {
    return std::unexpected(Error(Format("time pattern %q %s", text, why)));
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    E e{E::Literal, c};
    if (c == '*') {
      e.kind = E::Any;
    } else if (c == '?') {
      e.kind = E::One;
    } else if (c == '#') {
      e.kind = E::Digit;
    } else if (c == '%') {
      if (++i == text.size()) return fail("ends in a lone %");
      switch (text[i]) {
        case 'Y':
          e.kind = E::Year;
          break;
        case 'm':
          e.kind = E::Month;
          break;
        case 'd':
          e.kind = E::Day;
          break;
        case 'H':
          e.kind = E::Hour;
          break;
        case 'M':
          e.kind = E::Minute;
          break;
        case 'S':
          e.kind = E::Second;
          break;
        case 'O':
          e.kind = E::Offset;
          break;
        case '%':
        case '*':
        case '?':
        case '#':
          // An escaped character keeps the kind Literal, so it matches itself and may be repeated.
          e.c = text[i];
          break;
        default:
          return fail(Format("has an unknown %%%s", text.substr(i, 1)));
      }
      if (e.kind != E::Literal && ++seen[e.kind] > 1) {
        return fail(Format("has %%%s twice", text.substr(i, 1)));
      }
    }
    p.elements_.push_back(e);
  }
  // Second and Offset are not in this list because timeOf can do without them.
  for (const E::Kind k : {E::Year, E::Month, E::Day, E::Hour, E::Minute}) {
    if (seen[k] == 0) return fail("needs each of %Y, %m, %d, %H and %M");
  }
  return p;
}

// Built once, on the first call, from 12 forms with a separator between date and time and 9 with
// fourteen digits in a row.
const std::vector<TimePattern>& RecorderPatterns() {
  static const std::vector<TimePattern> patterns = [] {
    std::vector<std::string> texts;
    for (const char* time : {"%Y%m%d_%H%M%S", "%Y%m%dT%H%M%S"}) {
      // "?*" asks for at least one character before the separator, so "_20241103_211500" matches
      // none of these.
      for (const char* prefix : {"", "?*_", "?*-"}) {
        for (const char* split : {"", "_###"}) texts.push_back(std::string(prefix) + time + split);
      }
    }
    for (const char* before : {"", "*-", "*_"}) {
      for (const char* after : {"", "-*", "_*"}) {
        texts.push_back(std::string(before) + "%Y%m%d%H%M%S" + after);
      }
    }
    std::vector<TimePattern> out;
    // The result is dereferenced unchecked, so every text put together above must be a valid
    // pattern.
    for (const auto& t : texts) out.push_back(*TimePattern::Parse(t));
    return out;
  }();
  return patterns;
}

namespace {

// The fields one way of matching a pattern has read, -1 where it read none.
struct Fields {
  // When a match completes, second alone can still be -1, since Parse insists on the other five
  // fields.
  int year = -1, month = -1, day = -1, hour = -1, minute = -1, second = -1;
  int64_t offset = 0;
};

// Every way a pattern matches a text, in depth-first order, with a budget
// of steps against patterns with many wildcards; each way is handed to
// found, which answers whether to go on.
class Matcher {
 public:
  // The pattern, the text and found are held by reference or view, so they must outlive the
  // Matcher.
  Matcher(const std::vector<TimePattern::Element>& pattern, std::string_view text,
          const std::function<bool(const Fields&)>& found)
      : p_(pattern), s_(text), found_(found) {}

  // False when found asked to stop or the budget ran out.
  bool Run() { return step(0, 0, Fields{}); }

 private:
  static constexpr int64_t kBudget = 200'000;

  // True means go on, also after a dead end; false ends the whole search and is passed straight up
  // through every caller. f is a copy, so fields read on one branch do not leak into the next.
  bool step(size_t pi, size_t si, Fields f) {
    if (++steps_ > kBudget) return false;
    using E = TimePattern::Element;
    if (pi == p_.size()) return si == s_.size() ? found_(f) : true;
    const E& e = p_[pi];
    auto isDigit = [&](size_t at) { return at < s_.size() && s_[at] >= '0' && s_[at] <= '9'; };
    switch (e.kind) {
      case E::Literal:
        return si < s_.size() && s_[si] == e.c ? step(pi + 1, si + 1, f) : true;
      case E::One:
        return si < s_.size() ? step(pi + 1, si + 1, f) : true;
      case E::Digit:
        return isDigit(si) ? step(pi + 1, si + 1, f) : true;
      case E::Any:
        // n starts at si for an empty match and runs up to the text's size, so a "*" at the end
        // can take all that is left.
        for (size_t n = si; n <= s_.size(); ++n) {
          if (!step(pi + 1, n, f)) return false;
        }
        return true;
      case E::Offset: {
        int64_t v = 0;
        // Each length is tried as a reading of its own: for "240-" the offsets 2, 24 and 240 are
        // tried, and a "-" next in the pattern fits just the last. Nine digits at most are taken.
        for (size_t n = si; isDigit(n) && n - si < 9; ++n) {
          v = v * 10 + (s_[n] - '0');
          f.offset = v;
          if (!step(pi + 1, n + 1, f)) return false;
        }
        return true;
      }
      default: {
        const size_t width = e.kind == E::Year ? 4 : 2;
        int v = 0;
        for (size_t n = si; n < si + width; ++n) {
          if (!isDigit(n)) return true;
          v = v * 10 + (s_[n] - '0');
        }
        switch (e.kind) {
          case E::Year:
            f.year = v;
            break;
          case E::Month:
            f.month = v;
            break;
          case E::Day:
            f.day = v;
            break;
          case E::Hour:
            f.hour = v;
            break;
          case E::Minute:
            f.minute = v;
            break;
          default:
            f.second = v;
            break;
        }
        return step(pi + 1, si + width, f);
      }
    }
  }

  const std::vector<TimePattern::Element>& p_;
  std::string_view s_;
  const std::function<bool(const Fields&)>& found_;
  int64_t steps_ = 0;
};

// The time the fields name, or none when there is no such date or time.
std::optional<ClockSeconds> timeOf(const Fields& f) {
  const int second = f.second < 0 ? 0 : f.second;
  // The month is tested before daysInMonth uses it as an index, so this order must stay.
  if (f.month < 1 || f.month > 12 || f.day < 1 || f.day > daysInMonth(f.year, f.month) ||
      f.hour > 23 || f.minute > 59 || second > 59) {
    return std::nullopt;
  }
  // The offset is added after the checks, so it may carry the time past midnight or into another
  // month.
  return DaysFromCivil(f.year, f.month, f.day) * kDay + f.hour * kHour + f.minute * 60 + second +
         f.offset;
}

}  // namespace

NameStart ReadStart(std::string_view name, const std::vector<TimePattern>& patterns) {
  const size_t dot = name.rfind('.');
  const std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
  NameStart r;
  bool impossible = false, ambiguous = false;
  // Shared by all the patterns, so readings are compared across them too. An impossible date is
  // noted and the search goes on, the same time found again changes nothing, and a second,
  // different time stops it.
  const std::function<bool(const Fields&)> found = [&](const Fields& f) {
    const auto t = timeOf(f);
    if (!t) {
      impossible = true;
      return true;
    }
    if (r.start && *r.start != *t) {
      ambiguous = true;
      return false;
    }
    r.start = t;
    return true;
  };
  for (const TimePattern& p : patterns) {
    // A pattern whose matches are too many to go through cannot be relied on.
    if (!Matcher(p.Elements(), stem, found).Run() && !ambiguous) ambiguous = true;
    if (ambiguous) break;
  }
  // The order ranks the outcomes: a real time wins over an impossible reading of the same name,
  // and Impossible is reported only when no real time was found.
  if (ambiguous) return {NameStart::Ambiguous, std::nullopt};
  if (r.start) return {NameStart::Found, r.start};
  return {impossible ? NameStart::Impossible : NameStart::NoTime, std::nullopt};
}

std::optional<ClockSeconds> StartFromName(std::string_view name) {
  return ReadStart(name, RecorderPatterns()).start;
}

std::string FormatTime(ClockSeconds t) {
  const int64_t days = floorDiv(t, kDay);
  // Floor division keeps s within 0 to 86399 for negative times too: t = -1 gives day -1 and
  // 23:59:59.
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

// Going back twelve hours makes noon the date change: 03:00 on the 4th becomes 15:00 on the 3rd.
std::string NightOf(ClockSeconds t) { return formatDate(floorDiv(t - kDay / 2, kDay)); }

ClockSeconds HourStart(ClockSeconds t) { return floorDiv(t, kHour) * kHour; }

}  // namespace vorn::table
