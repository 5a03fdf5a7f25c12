// A proxy named in this process's environment, as a person's http_proxy
// names one: while the object lives, every transfer to another machine goes
// through the HTTP proxy at 127.0.0.1:port, and those to this machine's
// loopback go straight (no_proxy). A test answers there for a server of
// another machine, and sees what would have left the machine.
#pragma once

#include <string>

#include "scoped_env.h"

namespace qbclient {

class ProxyEnvironment {
 public:
  explicit ProxyEnvironment(int port)
      : http_("http_proxy", "http://127.0.0.1:" + std::to_string(port)),
        noProxy_("no_proxy", "127.0.0.1,localhost,::1") {}

 private:
  // The other spellings of the test runner's own environment go while it
  // lives: only these two choose.
  ScopedEnv upperHttp_{"HTTP_PROXY", ""};
  ScopedEnv https_{"https_proxy", ""};
  ScopedEnv upperHttps_{"HTTPS_PROXY", ""};
  ScopedEnv all_{"all_proxy", ""};
  ScopedEnv upperAll_{"ALL_PROXY", ""};
  ScopedEnv upperNoProxy_{"NO_PROXY", ""};
  ScopedEnv http_;
  ScopedEnv noProxy_;
};

}  // namespace qbclient
