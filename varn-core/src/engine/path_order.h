// The order of files in a manifest.
#pragma once

#include <string>
#include <vector>

namespace varn {

// Compares two relative paths ("/" between elements) element by element, each
// element as a sequence of UTF-16 code units; a path whose elements are a
// prefix of another's comes first. This is the order of the platform's own
// path type on the machines that install builds, so every publisher lists a
// tree the same way whatever its locale: a/x comes before a.txt, and U+1F600
// (a surrogate pair) before U+FF21.
bool pathLess(const std::string& a, const std::string& b);

// The elements of a path as UTF-16 strings; comparing two keys (and, when
// they are equal, the paths' bytes) gives the order of pathLess. For sorting
// many paths without converting them again at each comparison.
using PathKey = std::vector<std::u16string>;
PathKey pathKey(const std::string& path);

}  // namespace varn
