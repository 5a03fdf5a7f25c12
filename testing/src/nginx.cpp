/*
 * Writes an nginx configuration into a temporary folder and starts nginx on it through
 * startOnFreePort. The configuration is written anew for each port tried, and the pid file, error
 * log and temporary files all stay in that folder.
 */
#include "qbtest/nginx.h"

namespace qbtest {

Nginx::Nginx(const std::string& locations) {
  const std::string dir = dir_.str();
  const std::string conf = dir + "/nginx.conf";
  const std::string program =
      std::filesystem::exists("/usr/sbin/nginx") ? "/usr/sbin/nginx" : "nginx";
  process_ = startOnFreePort(
      [&](int port) -> std::vector<std::string> {
        std::string temps;
        for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
          temps += "  " + std::string(kind) + "_temp_path " + dir + "/" + kind + ";\n";
        // With the daemon and the master process off, nginx stays the one process that was
        // started: listensOn looks for the socket under its id, and stop() kills only that id.
        writeFile(conf, "daemon off;\nmaster_process off;\npid " + dir + "/nginx.pid;\nerror_log " +
                            dir + "/error.log;\nevents { worker_connections 1024; }\nhttp {\n" +
                            "  access_log off;\n" + temps + "  server {\n    listen 127.0.0.1:" +
                            std::to_string(port) + ";\n" + locations + "\n  }\n}\n");
        return {program, "-e", dir + "/error.log", "-p", dir, "-c", conf};
      },
      &port_);
}

std::string Nginx::errorLog() const {
  std::error_code ec;
  if (!std::filesystem::exists(dir_ / "error.log", ec)) return "";
  return readFile(dir_ / "error.log");
}

}  // namespace qbtest
