// The one reader of ISO 8601 times: the forms that S3 listings (LastModified)
// and the server's own documents (sign-in times) write are read; every
// other text is refused rather than guessed at.
#include "varn/iso_time.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(IsoTime, ReadsTheFormsListingsAndTheServerWrite) {
  struct Case {
    std::string text;
    std::int64_t seconds;
  };
  const Case cases[] = {
      {"2026-12-16T03:42:37Z", 1797392557},      // the server's documents
      {"2024-01-01T00:00:00.000Z", 1704067200},  // S3 listings
      {"1970-01-01T00:00:01.5Z", 1},
      {"1970-01-01T00:00:00Z", 0},
      {"2024-02-29T12:00:00Z", 1709208000},  // a leap year's February 29
      {"1999-12-31T23:59:60Z", 946684800},   // a leap second: the next minute's first
      {"2038-01-19T03:14:08Z", 2147483648},  // past 32-bit seconds
      {"9999-12-31T23:59:59.999999Z", 253402300799},
  };
  for (const Case& c : cases) {
    std::int64_t seconds = -7;
    EXPECT_TRUE(varn::parseIsoTime(c.text, seconds)) << c.text;
    EXPECT_EQ(seconds, c.seconds) << c.text;
  }
}

TEST(IsoTime, RefusesEveryOtherText) {
  const std::string refused[] = {
      "",
      "yesterday",
      "2024-13-01T00:00:00Z",       // no month 13
      "2024-00-10T00:00:00Z",       // nor 0
      "2024-01-00T00:00:00Z",       // nor day 0
      "2026-02-31T00:00:00Z",       // a day the month does not have
      "2026-04-31T00:00:00Z",       //
      "2023-02-29T00:00:00Z",       // February 29 outside a leap year
      "2024-01-01T24:00:00Z",       // hour 24
      "2024-01-01T00:60:00Z",       // minute 60
      "2024-01-01T00:00:61Z",       // second 61
      "2024-01-01T00:00:00",        // no zone
      "2024-01-01T00:00:00+01:00",  // another zone
      "2024-01-01T00:00:00z",       //
      "2024-01-01t00:00:00Z",       //
      "2024-01-01 00:00:00Z",       // a blank for the T
      "20240101T000000Z",           // the basic form
      "2024-1-1T0:0:0Z",            // fields without their leading zeros
      "+024-01-01T00:00:00Z",       // a sign inside the year
      "-024-01-01T00:00:00Z",       //
      "2024-01-01T00:00:+0Z",       //
      " 2024-01-01T00:00:00Z",      // anything before
      "2024-01-01T00:00:00Z ",      // or after
      "2024-01-01T00:00:00Zjunk",   //
      "2024-01-01T00:00:00.Z",      // a point without digits
      "2024-01-01T00:00:00.000",    // a fraction without the zone
      "2024-01-01T00:00:00.0.0Z",   //
      "12024-01-01T00:00:00Z",      // five digits of year
      std::string("2024-01-01T00:00:00Z\0", 21),
  };
  for (const std::string& text : refused) {
    std::int64_t seconds = 42;
    EXPECT_FALSE(varn::parseIsoTime(text, seconds)) << text;
    EXPECT_EQ(seconds, 42) << "unchanged after refusing " << text;
  }
}

}  // namespace
