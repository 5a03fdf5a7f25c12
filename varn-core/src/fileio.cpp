/*
 * Reads an exact byte range of a file into a string, and reports a range the file cannot fill as
 * false.
 */
#include "varn/fileio.h"

#include <exception>
#include <filesystem>
#include <fstream>
#include <limits>

namespace varn {

bool readFileRange(const std::string& path, std::uint64_t offset, std::uint64_t count,
                   std::string& out) {
  constexpr auto kMaxStream =
      static_cast<std::uint64_t>(std::numeric_limits<std::streamoff>::max());
  // Subtracting cannot wrap as offset + count could; at offset kMaxStream only a count of 0
  // passes.
  if (offset > kMaxStream || count > kMaxStream - offset) return false;
  try {
    std::ifstream in(std::filesystem::path(path), std::ios::binary);
    if (!in.is_open()) return false;
    in.seekg(static_cast<std::streamoff>(offset));
    if (!in) return false;
    // A short read still leaves out at count bytes, so use it only on true.
    out.resize(static_cast<std::size_t>(count));
    if (count == 0) return true;
    in.read(out.data(), static_cast<std::streamsize>(count));
    return static_cast<std::uint64_t>(in.gcount()) == count;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace varn
