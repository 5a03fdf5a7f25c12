// A hosts file that sends "localhost" elsewhere, for tests: while
// QBTEST_LOCALHOST_ADDRESS is set (to "::1", say), every look-up of
// "localhost" in this process answers that address alone, as a machine
// whose hosts file lists "::1 localhost" first does for a program that
// takes the first answer. Linked into a test program, this definition is
// the one its libraries call; built as a module, LD_PRELOAD puts it into
// the programs the test starts. Unset, look-ups go on unchanged.
//
// QBTEST_HOST_ALIASES ("name=address,name=address") adds names as a hosts
// file would: a look-up of a listed name answers its address alone.
#include <dlfcn.h>
#include <netdb.h>
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <string>

namespace {

using GetAddrInfo = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);

GetAddrInfo realGetAddrInfo() {
  static const auto real = reinterpret_cast<GetAddrInfo>(::dlsym(RTLD_NEXT, "getaddrinfo"));
  return real;
}

}  // namespace

// The address QBTEST_HOST_ALIASES gives the name; false when it lists none.
bool aliasOf(const char* node, std::string* address) {
  const char* aliases = std::getenv("QBTEST_HOST_ALIASES");
  if (!aliases || !node) return false;
  const std::string list = aliases;
  std::size_t start = 0;
  while (start <= list.size()) {
    const std::size_t end = std::min(list.find(',', start), list.size());
    const std::string item = list.substr(start, end - start);
    const std::size_t equals = item.find('=');
    if (equals != std::string::npos && ::strcasecmp(item.substr(0, equals).c_str(), node) == 0) {
      *address = item.substr(equals + 1);
      return true;
    }
    start = end + 1;
  }
  return false;
}

extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** result) {
  const char* address = std::getenv("QBTEST_LOCALHOST_ADDRESS");
  if (address && *address && node && ::strcasecmp(node, "localhost") == 0) {
    struct addrinfo numeric {};
    if (hints) numeric = *hints;
    numeric.ai_flags |= AI_NUMERICHOST;
    return realGetAddrInfo()(address, service, &numeric, result);
  }
  if (std::string alias; aliasOf(node, &alias)) {
    struct addrinfo numeric {};
    if (hints) numeric = *hints;
    numeric.ai_flags |= AI_NUMERICHOST;
    return realGetAddrInfo()(alias.c_str(), service, &numeric, result);
  }
  return realGetAddrInfo()(node, service, hints, result);
}
