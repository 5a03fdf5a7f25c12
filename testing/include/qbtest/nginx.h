// nginx in front of a server, as a team puts it there: Debian's nginx on a
// free loopback port with a configuration and folders of its own, stopped
// when the object goes.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "qbtest/process.h"
#include "qbtest/qbtest.h"

namespace qbtest {

class Nginx {
 public:
  // locations: what its one server block holds besides its listen line
  // ("location / { proxy_pass ...; }").
  explicit Nginx(const std::string& locations);
  bool running() const { return process_ != nullptr; }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string errorLog() const;

 private:
  TempDir dir_{"qbnginx"};
  int port_ = 0;
  std::unique_ptr<BackgroundProcess> process_;
};

}  // namespace qbtest
