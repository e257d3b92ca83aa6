/*
 * Pins the exact bytes of both renderers and the number forms of Seconds.
 */
#include "table/render.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorn::table {
namespace {

TEST(Render, CSVQuotesOnlyWhatNeedsIt) {
  Table t{{"a", "b"},
          {{"plain", "Don't Know"}, {"x,y", "say \"hi\""}, {"line\nfeed", "cr\r"}, {"", ""}}};
  EXPECT_EQ(RenderCSV(t),
            "a,b\n"
            "plain,Don't Know\n"
            "\"x,y\",\"say \"\"hi\"\"\"\n"
            "\"line\nfeed\",\"cr\r\"\n"
            ",\n");
}

TEST(Render, TSVEscapesSeparatorsAndBackslash) {
  Table t{{"a", "b"}, {{"tab\there", "back\\slash"}, {"nl\n", "cr\r,\"q\""}}};
  EXPECT_EQ(RenderTSV(t),
            "a\tb\n"
            "tab\\there\tback\\\\slash\n"
            "nl\\n\tcr\\r,\"q\"\n");
}

TEST(Seconds, AnnotationNumberForms) {
  EXPECT_EQ(Seconds(0), "0");
  EXPECT_EQ(Seconds(12.5), "12.5");
  EXPECT_EQ(Seconds(16000), "16000");
  // In doubles this sum is not 0.3, so the shorter form would read back as another number.
  EXPECT_EQ(Seconds(0.1 + 0.2), "0.30000000000000004");
}

}  // namespace
}  // namespace vorn::table
