// crashpad_handler: watches the desktop client that started it. The client
// holds the write end of the handler's standard input; on a fatal signal it
// writes the signal number there. The handler then records a report in the
// crash database's pending folder. When the input ends without a number the
// client ended normally and nothing is recorded.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <string>

namespace {

std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string utcNow() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string reportId() {
  std::random_device device;
  std::mt19937_64 random(device());
  char buf[40];
  std::snprintf(buf, sizeof buf, "%016llx%016llx", static_cast<unsigned long long>(random()),
                static_cast<unsigned long long>(random()));
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  std::string database;
  std::map<std::string, std::string> annotations;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--database=", 0) == 0) {
      database = arg.substr(11);
    } else if (arg.rfind("--annotation=", 0) == 0) {
      const std::string pair = arg.substr(13);
      const auto eq = pair.find('=');
      if (eq != std::string::npos) annotations[pair.substr(0, eq)] = pair.substr(eq + 1);
    }
  }
  if (database.empty()) {
    std::cerr << "crashpad_handler: --database=<folder> is required\n";
    return 2;
  }
  std::string line;
  if (!std::getline(std::cin, line) || line.empty()) return 0;
  int signal = 0;
  try {
    signal = std::stoi(line);
  } catch (const std::exception&) {
    return 0;
  }
  const std::string id = reportId();
  std::string json = "{\n  \"uploaded\": false,\n  \"signal\": " + std::to_string(signal) +
                     ",\n  \"time\": " + jsonString(utcNow()) + ",\n  \"annotations\": {";
  bool first = true;
  for (const auto& [key, value] : annotations) {
    json += (first ? "\n    " : ",\n    ") + jsonString(key) + ": " + jsonString(value);
    first = false;
  }
  json += "\n  }\n}\n";
  const std::string target = database + "/pending/" + id + ".json";
  const std::string temp = target + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary);
    out << json;
    if (!out) return 1;
  }
  return std::rename(temp.c_str(), target.c_str()) == 0 ? 0 : 1;
}
