// One page of a bucket listing: any body is read or refused without a crash,
// and a page that says the listing goes on always names where.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "store/list_page.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  std::vector<varn::ObjectInfo> entries;
  bool truncated = false;
  std::string token, err;
  if (varn::parseListPage(body, entries, truncated, token, &err)) {
    if (truncated && token.empty()) std::abort();
    for (const varn::ObjectInfo& e : entries)
      if (e.size < 0) std::abort();
  } else if (err.rfind("LIST: ", 0) != 0) {
    std::abort();
  }
  return 0;
}
