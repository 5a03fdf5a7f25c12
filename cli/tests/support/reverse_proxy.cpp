/*
 * Writes an nginx configuration for the given sites into a temporary folder and starts nginx with
 * it on a free loopback port. That port then goes into the addresses from url(), and log() reads
 * what nginx wrote for a site into the same folder.
 */
#include "reverse_proxy.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace qbcli {

ReverseProxy::ReverseProxy(const std::vector<Site>& sites) {
  const std::string dir = dir_.str();
  const std::string nginx =
      std::filesystem::exists("/usr/sbin/nginx") ? "/usr/sbin/nginx" : "nginx";
  nginx_ = qbtest::startOnFreePort(
      [&](int port) -> std::vector<std::string> {
        std::map<std::string, std::string> servers;  // host -> its locations
        for (const Site& site : sites) {
          // Sites of one host share a server block: paths "/a/" and "/b/" of one host become two
          // locations in it.
          std::string& locations = servers[site.host];
          // The "/" after the port in proxy_pass replaces the matched prefix: under "/a/", a
          // request for "/a/api/me" reaches the server as "/api/me". The log still shows the full
          // path, as $request_uri is what the client asked for.
          locations += "    location " + site.path +
                       " {\n      proxy_pass http://127.0.0.1:" + std::to_string(site.port) +
                       "/;\n" +
                       "      proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n"
                       "      proxy_buffering off;\n      access_log " +
                       dir + "/" + site.log + ".log requests;\n    }\n";
        }
        // Both settings off keep nginx a single process in the foreground, so the process started
        // is the one that serves.
        std::string conf = "daemon off;\nmaster_process off;\npid " + dir + "/nginx.pid;\n" +
                           "error_log " + dir + "/error.log;\n" +
                           "events { worker_connections 256; }\nhttp {\n  access_log off;\n" +
                           "  log_format requests '$request_uri $http_authorization';\n";
        // The built-in temp folders may not be writable for the user running the tests.
        for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
          conf += std::string("  ") + temp + "_temp_path " + dir + "/" + temp + ";\n";
        }
        for (const auto& [host, locations] : servers) {
          conf += "  server {\n    listen 127.0.0.1:" + std::to_string(port) +
                  ";\n    server_name " + host + ";\n" + locations + "  }\n";
        }
        conf += "}\n";
        qbtest::writeFile(dir_ / "nginx.conf", conf);
        // -e names the error log for the time before the configuration is read.
        return {nginx, "-e", dir + "/error.log", "-p", dir, "-c", dir + "/nginx.conf"};
      },
      &port_);
  if (!nginx_) {
    port_ = 0;
    // ADD_FAILURE records the failure without returning, so it can be used in a constructor.
    ADD_FAILURE() << "nginx did not listen: " << qbtest::readFile(dir_ / "error.log");
  }
}

std::string ReverseProxy::url(const std::string& host, const std::string& path) const {
  // "/a/" becomes "/a", and "/" becomes nothing.
  std::string tail = path;
  while (!tail.empty() && tail.back() == '/') tail.pop_back();
  return "http://" + host + ":" + std::to_string(port_) + tail;
}

std::string ReverseProxy::log(const std::string& name) const {
  std::error_code ec;
  const std::filesystem::path file = dir_ / (name + ".log");
  return std::filesystem::exists(file, ec) ? qbtest::readFile(file) : std::string();
}

}  // namespace qbcli
