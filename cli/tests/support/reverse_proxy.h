// A real nginx on a loopback port in front of servers of the test, as a
// team puts one in front of several servers: by host name (one ingress for
// several teams) and by path (servers published under paths of one host).
// The names a test gives the sites are looked up through the hosts-file
// stand-in (QBTEST_HOST_ALIASES with the resolver module preloaded).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qbtest/process.h"
#include "qbtest/qbtest.h"

namespace qbcli {

class ReverseProxy {
 public:
  struct Site {
    std::string host;  // the name the requests carry (server_name)
    std::string path;  // "/" or a prefix such as "/a/", which the server sees as "/"
    int port;          // the server's own loopback port
    std::string log;   // the site's request log: each line "<uri> <Authorization value>"
  };
  // Starts nginx with the sites; fails the test (and port() is 0) when it
  // does not listen.
  explicit ReverseProxy(const std::vector<Site>& sites);
  int port() const { return port_; }
  // "http://<host>:<port><path>", without a trailing "/".
  std::string url(const std::string& host, const std::string& path = "") const;
  // What the site's log holds so far.
  std::string log(const std::string& name) const;

 private:
  qbtest::TempDir dir_{"qbnginx"};
  std::unique_ptr<qbtest::BackgroundProcess> nginx_;
  int port_ = 0;
};

}  // namespace qbcli
