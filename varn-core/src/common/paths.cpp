/*
 * Both forms start from generic_u8string, whose char8_t units are copied one by one into a plain
 * string, leaving the bytes unchanged.
 */
#include "common/paths.h"

#include <algorithm>

namespace varn {

std::string displayPath(const std::filesystem::path& path) {
  std::u8string u = path.generic_u8string();
  std::string s(u.begin(), u.end());
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

std::string manifestPathText(const std::filesystem::path& path) {
  std::u8string u = path.generic_u8string();
  return std::string(u.begin(), u.end());
}

}  // namespace varn
