// Reading byte ranges of files that other programs may be using.
#pragma once

#include <cstdint>
#include <string>

namespace varn {

// Reads exactly count bytes at offset; false when fewer could be read.
bool readFileRange(const std::string& path, std::uint64_t offset, std::uint64_t count,
                   std::string& out);

}  // namespace varn
