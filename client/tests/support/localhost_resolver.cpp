// A hosts file that sends "localhost" elsewhere, for tests: while
// QBTEST_LOCALHOST_ADDRESS is set (to "::1", say), every look-up of
// "localhost" in this process answers that address alone, as a machine
// whose hosts file lists "::1 localhost" first does for a program that
// takes the first answer. Linked into a test program, this definition is
// the one its libraries call; built as a module, LD_PRELOAD puts it into
// the programs the test starts. Unset, look-ups go on unchanged.
#include <dlfcn.h>
#include <netdb.h>
#include <strings.h>

#include <cstdlib>

namespace {

using GetAddrInfo = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);

GetAddrInfo realGetAddrInfo() {
  static const auto real = reinterpret_cast<GetAddrInfo>(::dlsym(RTLD_NEXT, "getaddrinfo"));
  return real;
}

}  // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** result) {
  const char* address = std::getenv("QBTEST_LOCALHOST_ADDRESS");
  if (address && *address && node && ::strcasecmp(node, "localhost") == 0) {
    struct addrinfo numeric {};
    if (hints) numeric = *hints;
    numeric.ai_flags |= AI_NUMERICHOST;
    return realGetAddrInfo()(address, service, &numeric, result);
  }
  return realGetAddrInfo()(node, service, hints, result);
}
