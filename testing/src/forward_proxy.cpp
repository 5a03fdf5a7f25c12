/*
 * Runs the proxy from a folder of its own and reads its log back to tell what it was asked. The
 * constructor hands startOnFreePort a function that writes the configuration and gives the command
 * line; requests() and requestsWith() then work from the log text alone, read afresh on each call.
 * The process is declared after the folder, so it is stopped before the folder is removed.
 */
#include "qbtest/forward_proxy.h"

#include <sstream>

namespace qbtest {

std::string hostAliases(const std::map<std::string, std::string>& names) {
  std::string list;
  for (const auto& [name, address] : names) {
    if (!list.empty()) list += ',';
    list += name + "=" + address;
  }
  return list;
}

ForwardProxy::ForwardProxy(const std::map<std::string, std::string>& names,
                           const std::string& resolverModule) {
  const std::string conf = (dir_ / "tinyproxy.conf").string();
  process_ = startOnFreePort(
      [&](int port) {
        // Connect level: each connection and each request line is logged
        // before the request goes on, so a program that got its answer has
        // its requests in the log.
        writeFile(conf, "Port " + std::to_string(port) +
                            "\nListen 127.0.0.1\nTimeout 600\nMaxClients 200\n"
                            "Allow 127.0.0.1\nDisableViaHeader Yes\nLogLevel Connect\n"
                            "LogFile \"" +
                            (dir_ / "tinyproxy.log").string() + "\"\n");
        // Going through env sets the variables for the proxy only, not for the test program. env
        // replaces itself with tinyproxy, so the process id stays the same and listensOn finds the
        // socket under it; -d keeps tinyproxy from going to the background.
        std::vector<std::string> argv = {"env"};
        if (!names.empty()) {
          argv.push_back("LD_PRELOAD=" + resolverModule);
          argv.push_back("QBTEST_HOST_ALIASES=" + hostAliases(names));
        }
        for (const char* item : {"tinyproxy", "-d", "-c"}) argv.push_back(item);
        argv.push_back(conf);
        return argv;
      },
      &port_);
}

std::vector<std::string> ForwardProxy::requests() const {
  std::vector<std::string> lines;
  std::istringstream log(this->log());
  // From "[7]: Request (file descriptor 5): GET /a HTTP/1.1" the loop keeps "GET /a HTTP/1.1"; the
  // 3 skips "): ".
  const std::string mark = "]: Request (file descriptor ";
  for (std::string line; std::getline(log, line);) {
    const std::size_t at = line.find(mark);
    if (at == std::string::npos) continue;
    const std::size_t start = line.find("): ", at);
    if (start != std::string::npos) lines.push_back(line.substr(start + 3));
  }
  return lines;
}

std::vector<std::string> ForwardProxy::requestsWith(const std::string& text) const {
  std::vector<std::string> lines;
  for (const std::string& line : requests()) {
    if (line.find(text) != std::string::npos) lines.push_back(line);
  }
  return lines;
}

std::string ForwardProxy::log() const {
  std::error_code ec;
  if (!std::filesystem::exists(dir_ / "tinyproxy.log", ec)) return "";
  return readFile(dir_ / "tinyproxy.log");
}

}  // namespace qbtest
