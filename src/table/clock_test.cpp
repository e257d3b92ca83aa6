/*
 * Tests the reading of start times from names and the calendar arithmetic beneath it. Most name
 * cases compare the FormatTime text of the result, so a fault in formatting shows up there as
 * well. The later tests pin the day count to known dates, then check the way back by sending
 * formatted times through StartFromName.
 */
#include "table/clock.h"

#include <gtest/gtest.h>

#include <string>

namespace vorn::table {
namespace {

struct NameCase {
  const char* name;
  const char* start;  // FormatTime of the start, or nullptr for none
};

TEST(StartFromName, RecorderForms) {
  // Many of the refused names are one step away from an accepted one: a split number of two or
  // four digits instead of three, a "-" between date and time, or a fourteen-digit run with a
  // letter or another digit against it. The dates include 29 February in 2000, which is a leap
  // year, and in 1900, which is not.
  const NameCase cases[] = {
      {"20241103_211500.wav", "2024-11-03T21:15:00"},
      {"20241103T211500.WAV", "2024-11-03T21:15:00"},
      {"SMA01234_20241103_211500.flac", "2024-11-03T21:15:00"},
      {"site_A_20241103T000001.wav", "2024-11-03T00:00:01"},
      {"20240229_235959.wav", "2024-02-29T23:59:59"},
      {"20000229_120000.wav", "2000-02-29T12:00:00"},
      {"20241103_211500", "2024-11-03T21:15:00"},
      // A prefix joined by "-", a Song Meter split's number after the time.
      {"SMA01-20240312_213000.wav", "2024-03-12T21:30:00"},
      {"SM4_20240312_213000_000.wav", "2024-03-12T21:30:00"},
      {"SM4A_20240312_213000.wav", "2024-03-12T21:30:00"},
      {"20240312T213000_012.flac", "2024-03-12T21:30:00"},
      // Fourteen digits as a field of their own (DOC recorders).
      {"RFPT-LPA-20111126214502-240-60-KR6.wav", "2011-11-26T21:45:02"},
      {"20111126214502.wav", "2011-11-26T21:45:02"},
      {"KR6_20111126214502.wav", "2011-11-26T21:45:02"},
      {"20111126214502-KR6.wav", "2011-11-26T21:45:02"},
      {"a_20111126214502_b.wav", "2011-11-26T21:45:02"},
      // Not these forms, or no such date or time.
      {"_20241103_211500.wav", nullptr},
      {"x20241103_211500.wav", nullptr},
      {"20241103-211500.wav", nullptr},
      {"20241103_21150.wav", nullptr},
      {"20241103_2115000.wav", nullptr},
      {"20241103_211500_1.wav", nullptr},
      {"2024110a_211500.wav", nullptr},
      {"20241303_211500.wav", nullptr},
      {"20241100_211500.wav", nullptr},
      {"20230229_120000.wav", nullptr},
      {"19000229_120000.wav", nullptr},
      {"20241131_120000.wav", nullptr},
      {"20241103_241500.wav", nullptr},
      {"20241103_216000.wav", nullptr},
      {"20241103_211560.wav", nullptr},
      {"recording.wav", nullptr},
      {"x20111126214502.wav", nullptr},
      {"201111262145021.wav", nullptr},
      {"A-2011112621450-2.wav", nullptr},
      {"20240312_213000_00.wav", nullptr},
      {"20240312_213000_0000.wav", nullptr},
      {"-20240312_213000.wav", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    const auto t = StartFromName(c.name);
    if (c.start == nullptr) {
      EXPECT_FALSE(t.has_value()) << c.name << " gave " << FormatTime(t.value_or(0));
    } else {
      ASSERT_TRUE(t.has_value()) << c.name;
      EXPECT_EQ(FormatTime(*t), c.start) << c.name;
    }
  }
}

TEST(ReadStart, ImpossibleAndAmbiguousNamesHaveNone) {
  struct Case {
    const char* name;
    NameStart::Why why;
  };
  // In the first two-time name, the prefixed form reads 2024-03-12 and the fourteen-digit form
  // 2011-11-26, so they disagree. The name with the same fourteen digits twice also has two
  // readings, but they give one time and it counts as found. The nines are read as month 99, which
  // is dropped in favour of the real date after them.
  const Case cases[] = {
      {"20241103_211500.wav", NameStart::Found},
      {"recording.wav", NameStart::NoTime},
      {"20241303_211500.wav", NameStart::Impossible},
      {"RFPT-LPA-20111326214502-240-60-KR6.wav", NameStart::Impossible},
      // Two readings that disagree; one impossible reading beside a real one.
      {"20111126214502_20240312_213000.wav", NameStart::Ambiguous},
      {"20111126214502-20111126214502.wav", NameStart::Found},
      {"99999999999999_20240312_213000.wav", NameStart::Found},
  };
  for (const Case& c : cases) {
    const NameStart r = ReadStart(c.name, RecorderPatterns());
    EXPECT_EQ(r.why, c.why) << c.name;
    // start is filled for Found and for no other outcome, so callers may test either one.
    EXPECT_EQ(r.start.has_value(), c.why == NameStart::Found) << c.name;
  }
}

TEST(TimePattern, ReadsWhatTheNamesSay) {
  struct Case {
    const char* pattern;
    const char* name;
    const char* start;  // nullptr for none
  };
  // In "3600_20241103_2105" the offset is tried as 3, 36 and 360 before 3600 meets the "_", and
  // 3600 seconds move 21:05 to 22:05. In "x2024110321050" the pattern also fits one digit later,
  // as year 0241, month 10, day 32; that is no date, so the first reading stands alone.
  const Case cases[] = {
      // The DOC excerpt's offset into the recording: 240 s after 21:45:02.
      {"*-%Y%m%d%H%M%S-%O-*", "RFPT-LPA-20111126214502-240-60-KR6.wav", "2011-11-26T21:49:02"},
      {"site?_%d.%m.%Y_%H-%M", "siteB_03.11.2024_21-05.wav", "2024-11-03T21:05:00"},
      {"#-%Y%m%d-%H%M%S", "7-20241103-210500.flac", "2024-11-03T21:05:00"},
      {"#-%Y%m%d-%H%M%S", "x-20241103-210500.flac", nullptr},
      {"100%%_%Y%m%d%H%M", "100%_202411032105.wav", "2024-11-03T21:05:00"},
      {"%*%Y%m%d%H%M", "*202411032105.wav", "2024-11-03T21:05:00"},
      {"%Y%m%d%H%M", "202411032105x.wav", nullptr},  // the whole name must match
      {"%Y%m%d%H%M%S", "20241103210560.wav", nullptr},
      {"%O_%Y%m%d_%H%M", "3600_20241103_2105.wav", "2024-11-03T22:05:00"},
      // Two ways to read one name, two times: none.
      {"*%Y%m%d%H%M*", "202411032105_202411032200.wav", nullptr},
      {"*%Y%m%d%H%M*", "x2024110321050.wav",
       "2024-11-03T21:05:00"},  // the other readings are no dates
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " " + c.name);
    auto p = TimePattern::Parse(c.pattern);
    // The pattern must have parsed before it is dereferenced below; the message tells why if it
    // did not.
    ASSERT_TRUE(p) << p.error().Message();
    const NameStart r = ReadStart(c.name, {*p});
    if (c.start == nullptr) {
      EXPECT_FALSE(r.start.has_value()) << FormatTime(r.start.value_or(0));
    } else {
      ASSERT_TRUE(r.start.has_value());
      EXPECT_EQ(FormatTime(*r.start), c.start);
    }
  }
}

TEST(TimePattern, RefusesPatternsThatCannotGiveATime) {
  // Parse reports a fault in the characters as soon as it meets it, and looks for missing fields
  // only after the whole text is read.
  const std::pair<const char*, const char*> cases[] = {
      {"%Y%m%d", "time pattern \"%Y%m%d\" needs each of %Y, %m, %d, %H and %M"},
      {"%Y%m%d%H%M%Y", "time pattern \"%Y%m%d%H%M%Y\" has %Y twice"},
      {"%Y%m%d%H%M%x", "time pattern \"%Y%m%d%H%M%x\" has an unknown %x"},
      {"%Y%m%d%H%M%", "time pattern \"%Y%m%d%H%M%\" ends in a lone %"},
  };
  for (const auto& [pattern, want] : cases) {
    auto p = TimePattern::Parse(pattern);
    ASSERT_FALSE(p) << pattern;
    EXPECT_EQ(p.error().Message(), want);
  }
}

TEST(TimePattern, ManyWildcardsEndInNoTimeRatherThanHang) {
  auto p = TimePattern::Parse("*a*a*a*a*a*a*%Y%m%d%H%M");
  ASSERT_TRUE(p);
  // Six "a" can be picked from 200 in about 8e10 ways, and each would fail at the year because the
  // name has no digits. No time is ever read, so Ambiguous comes from the used-up step budget
  // alone.
  const std::string name(200, 'a');
  EXPECT_EQ(ReadStart(name + ".wav", {*p}).why, NameStart::Ambiguous);
}

// These fix the zero point, the day before it, and 2000-03-01, where a 400-year cycle of
// March-based years begins.
TEST(Clock, DaysFromCivilKnownDates) {
  EXPECT_EQ(DaysFromCivil(1970, 1, 1), 0);
  EXPECT_EQ(DaysFromCivil(1969, 12, 31), -1);
  EXPECT_EQ(DaysFromCivil(2000, 3, 1), 11017);
  EXPECT_EQ(DaysFromCivil(2024, 11, 3), 20030);
}

TEST(Clock, FormatTimeRoundTripsEveryDayOfSomeYears) {
  // Each day's noon, formatted and read back through the name form.
  for (int64_t day = DaysFromCivil(1999, 1, 1); day < DaysFromCivil(2002, 1, 1); ++day) {
    // The years 1999 to 2001 hold a leap year between two common ones. Noon is far from both ends
    // of the day, so an error in the date shows as a whole day.
    const ClockSeconds t = day * 86400 + 12 * 3600;
    std::string s = FormatTime(t);  // YYYY-MM-DDTHH:MM:SS
    // Cuts the separators out of the formatted time to build a name of the form
    // YYYYMMDD_HHMMSS.wav.
    const std::string name = s.substr(0, 4) + s.substr(5, 2) + s.substr(8, 2) + "_" +
                             s.substr(11, 2) + s.substr(14, 2) + s.substr(17, 2) + ".wav";
    const auto back = StartFromName(name);
    ASSERT_TRUE(back.has_value()) << name;
    // Equality here means that the conversion from days to a date and the one from a date to days
    // undo each other.
    EXPECT_EQ(*back, t) << name;
  }
}

TEST(Clock, NightRunsFromNoonToNoon) {
  // Midnight at the start of 4 November; the cases count from it in both directions and test both
  // sides of each noon.
  const ClockSeconds day = DaysFromCivil(2024, 11, 4) * 86400;
  struct {
    ClockSeconds t;
    const char* night;
  } cases[] = {
      {day - 1, "2024-11-03"},              // 23:59:59 of the 3rd
      {day + 3 * 3600, "2024-11-03"},       // 03:00 of the 4th
      {day + 12 * 3600 - 1, "2024-11-03"},  // 11:59:59
      {day + 12 * 3600, "2024-11-04"},      // noon starts the next night
      {day - 12 * 3600, "2024-11-03"},      // noon of the 3rd
      {day - 12 * 3600 - 1, "2024-11-02"},
  };
  for (const auto& c : cases) EXPECT_EQ(NightOf(c.t), c.night) << FormatTime(c.t);
}

TEST(Clock, HourStartAndFormat) {
  const ClockSeconds day = DaysFromCivil(2024, 11, 3) * 86400;
  EXPECT_EQ(HourStart(day + 21 * 3600 + 59 * 60 + 59), day + 21 * 3600);
  EXPECT_EQ(HourStart(day + 21 * 3600), day + 21 * 3600);
  EXPECT_EQ(FormatHour(day + 21 * 3600), "2024-11-03T21:00");
  // One second before 1970 lies in the hour that starts at -3600; division that rounds toward zero
  // would give 0.
  EXPECT_EQ(HourStart(-1), -3600);
  EXPECT_EQ(FormatHour(-3600), "1969-12-31T23:00");
}

}  // namespace
}  // namespace vorn::table
