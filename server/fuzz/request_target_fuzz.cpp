// The request target as a client sends it: the path and query are split,
// query items percent-decoded, the path decoded and matched against the
// route table. Nothing a client sends may crash the reading, and what the
// decoding lets through keeps its promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "exchange/http_types.h"
#include "http/route_table.h"
#include "store/text_rules.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string target(reinterpret_cast<const char*>(data), size);
  server::Request::Parts parts;
  parts.method = "GET";
  parts.target = target;
  const server::Request request(parts);
  const std::string& path = request.path();
  if (path.size() > target.size() || target.compare(0, path.size(), path) != 0) std::abort();
  for (const char* name : {"path", "name", "code", "port", "value", ""}) {
    const std::string value = request.query(name);
    if (!request.hasQuery(name) && !value.empty()) std::abort();
  }

  std::string decoded;
  if (server::decodeRequestPath(path, decoded)) {
    if (!server::isWellFormedUtf8(decoded)) std::abort();
    if (decoded.size() > path.size()) std::abort();
    const server::RouteMatch match = server::matchRoute("GET", decoded);
    if (match.route && !server::pathMatchesPattern(decoded, match.route->path)) std::abort();
  }
  // Text without escapes decodes to itself.
  if (target.find('%') == std::string::npos) {
    if (server::percentDecode(target, false) != target) std::abort();
  }
  const std::string plus = server::percentDecode(target, true);
  if (plus.size() > target.size()) std::abort();
  return 0;
}
