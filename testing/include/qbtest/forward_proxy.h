// A forward proxy as a person's environment names it (http_proxy): Debian's
// tinyproxy on a free loopback port with a configuration and a log of its
// own, stopped when the object goes. Names the test gives it are resolved by
// the proxy alone (a host name on a corporate network), so that a program
// reaches them through the proxy or not at all.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qbtest/process.h"
#include "qbtest/qbtest.h"

namespace qbtest {

class ForwardProxy {
 public:
  // names: host name -> address, looked up by the proxy alone, through the
  // resolver module (a library for LD_PRELOAD that reads
  // QBTEST_HOST_ALIASES) at resolverModule; none when names is empty.
  explicit ForwardProxy(const std::map<std::string, std::string>& names = {},
                        const std::string& resolverModule = "");
  bool running() const { return process_ != nullptr; }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The request lines the proxy took so far, in order ("GET
  // http://host:port/path HTTP/1.1", "CONNECT host:443 HTTP/1.1"). A
  // program that has ended has all its requests here.
  std::vector<std::string> requests() const;
  // The requests whose line holds the text.
  std::vector<std::string> requestsWith(const std::string& text) const;
  // What the proxy logged, for a failure message.
  std::string log() const;

 private:
  TempDir dir_{"qbtinyproxy"};
  int port_ = 0;
  std::unique_ptr<BackgroundProcess> process_;
};

// "name=address,..." as QBTEST_HOST_ALIASES takes it.
std::string hostAliases(const std::map<std::string, std::string>& names);

}  // namespace qbtest
