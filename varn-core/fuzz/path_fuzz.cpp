// The path rule: a path it lets through stays inside the folder it is
// installed into, element by element.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "engine/install_files.h"
#include "varn/install_path.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path(reinterpret_cast<const char*>(data), size);
  if (!varn::isSafeManifestPath(path)) return 0;
  if (path.empty() || path.front() == '/' || path.find('\0') != std::string::npos ||
      path.find('\\') != std::string::npos)
    std::abort();
  const std::filesystem::path placed = varn::installPath("/install", path).lexically_normal();
  const std::string text = placed.string();
  if (text.rfind("/install/", 0) != 0 || text.size() <= 9) std::abort();
  for (const auto& element : std::filesystem::path(path))
    if (element == ".." || element == "." || element.empty()) std::abort();
  return 0;
}
