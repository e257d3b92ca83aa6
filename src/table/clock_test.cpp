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
  const NameCase cases[] = {
      {"20241103_211500.wav", "2024-11-03T21:15:00"},
      {"20241103T211500.WAV", "2024-11-03T21:15:00"},
      {"SMA01234_20241103_211500.flac", "2024-11-03T21:15:00"},
      {"site_A_20241103T000001.wav", "2024-11-03T00:00:01"},
      {"20240229_235959.wav", "2024-02-29T23:59:59"},
      {"20000229_120000.wav", "2000-02-29T12:00:00"},
      {"20241103_211500", "2024-11-03T21:15:00"},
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

TEST(Clock, DaysFromCivilKnownDates) {
  EXPECT_EQ(DaysFromCivil(1970, 1, 1), 0);
  EXPECT_EQ(DaysFromCivil(1969, 12, 31), -1);
  EXPECT_EQ(DaysFromCivil(2000, 3, 1), 11017);
  EXPECT_EQ(DaysFromCivil(2024, 11, 3), 20030);
}

TEST(Clock, FormatTimeRoundTripsEveryDayOfSomeYears) {
  // Each day's noon, formatted and read back through the name form.
  for (int64_t day = DaysFromCivil(1999, 1, 1); day < DaysFromCivil(2002, 1, 1); ++day) {
    const ClockSeconds t = day * 86400 + 12 * 3600;
    std::string s = FormatTime(t);  // YYYY-MM-DDTHH:MM:SS
    const std::string name = s.substr(0, 4) + s.substr(5, 2) + s.substr(8, 2) + "_" +
                             s.substr(11, 2) + s.substr(14, 2) + s.substr(17, 2) + ".wav";
    const auto back = StartFromName(name);
    ASSERT_TRUE(back.has_value()) << name;
    EXPECT_EQ(*back, t) << name;
  }
}

TEST(Clock, NightRunsFromNoonToNoon) {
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
  EXPECT_EQ(HourStart(-1), -3600);
  EXPECT_EQ(FormatHour(-3600), "1969-12-31T23:00");
}

}  // namespace
}  // namespace vorn::table
