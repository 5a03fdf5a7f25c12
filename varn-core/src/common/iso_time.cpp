/*
 * Turns a UTC timestamp with fixed columns into seconds since 1970: separators first, then each
 * field by position, then a count of calendar days. The result is written only on success.
 */
#include "varn/iso_time.h"

#include <chrono>
#include <cstddef>

namespace varn {

namespace {

// The value of text[at, at + width) when all of it is decimal digits.
bool digits(std::string_view text, std::size_t at, std::size_t width, int& value) {
  value = 0;
  for (std::size_t i = at; i < at + width; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

}  // namespace

bool parseIsoTime(std::string_view text, std::int64_t& seconds) {
  // "YYYY-MM-DDTHH:MM:SS" is 19 characters; a fraction and the "Z" follow.
  constexpr std::size_t kFixed = 19;
  // The length test must come first: it keeps the fixed indexes here and in digits() inside the
  // text, and leaves a character to look at after the seconds.
  if (text.size() < kFixed + 1 || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
      text[13] != ':' || text[16] != ':')
    return false;
  int year, month, day, hour, minute, second;
  if (!digits(text, 0, 4, year) || !digits(text, 5, 2, month) || !digits(text, 8, 2, day) ||
      !digits(text, 11, 2, hour) || !digits(text, 14, 2, minute) || !digits(text, 17, 2, second))
    return false;
  std::size_t rest = kFixed;
  if (text[rest] == '.') {
    // A point needs at least one digit after it. The fraction is checked but dropped, so "01.9Z"
    // counts as second 1.
    const std::size_t first = ++rest;
    while (rest < text.size() && text[rest] >= '0' && text[rest] <= '9') ++rest;
    if (rest == first) return false;
  }
  if (text.substr(rest) != "Z") return false;

  using namespace std::chrono;
  const year_month_day date{std::chrono::year{year}, std::chrono::month{unsigned(month)},
                            std::chrono::day{unsigned(day)}};
  // date.ok() refuses days such as 30 February. Second 60 passes as a leap second and equals
  // second 0 of the next minute.
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) return false;
  const std::int64_t days = sys_days{date}.time_since_epoch().count();
  // For example, 1970-01-02T00:01:00Z gives 1 * 86400 + 0 + 60 + 0 = 86460.
  seconds = days * 86400 + hour * 3600 + minute * 60 + second;
  return true;
}

}  // namespace varn
