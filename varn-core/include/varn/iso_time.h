// Times as stores and the server write them: ISO 8601 in UTC.
#pragma once

#include <cstdint>
#include <string_view>

namespace varn {

// The Unix seconds of "YYYY-MM-DDTHH:MM:SSZ"; a fraction of a second may
// stand before the "Z" (".000", as S3 listings give it) and is dropped.
// Exactly four digits of year and two of every other field, a day that the
// month has (February 29 only in leap years), hours up to 23, minutes up to
// 59, seconds up to 60 (a leap second reads as the next minute's first),
// and nothing before or after. False for any other text, seconds unchanged.
bool parseIsoTime(std::string_view text, std::int64_t& seconds);

}  // namespace varn
