#include "cli_testing.h"

#include <QJsonDocument>
#include <cstdlib>

#include "qbtest/file_size_limit.h"

namespace qbcli {

std::string programPath() { return qbtest::inBuild(QUILLBECK_CLI_PATH); }

std::string testFile(const std::string& name) {
  return qbtest::readFile(std::string(QB_CLI_TESTS_DIR) + "/" + name);
}

Cli::Cli() = default;

qbtest::RunResult Cli::run(const std::vector<std::string>& args,
                           std::map<std::string, std::string> env, const std::string& input) const {
  std::vector<std::string> argv{programPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  env.emplace("QUILLBECK_CONFIG_DIR", config_.dir().toStdString());
  // A token in the test runner's own environment must not leak into a case.
  env.emplace("QUILLBECK_TOKEN", "");
  return qbtest::run(argv, env, input);
}

qbtest::RunResult Cli::runOnFullDisk(long long bytes, const std::vector<std::string>& args,
                                     std::map<std::string, std::string> env) const {
  std::vector<std::string> argv{programPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  env.emplace("QUILLBECK_CONFIG_DIR", config_.dir().toStdString());
  env.emplace("QUILLBECK_TOKEN", "");
  return qbtest::run(qbtest::withFileSizeLimit(bytes, argv), env);
}

qbtest::RunResult Cli::runMeasured(const std::vector<std::string>& args, long* peakKib,
                                   std::map<std::string, std::string> env) const {
  // time(1) writes the child's peak resident set, in KiB, as the last line
  // of its report.
  const qbtest::TempDir report("qbpeak");
  const std::string file = (report / "peak").string();
  std::vector<std::string> argv{"/usr/bin/time", "-o", file, "-f", "%M", programPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  env.emplace("QUILLBECK_CONFIG_DIR", config_.dir().toStdString());
  env.emplace("QUILLBECK_TOKEN", "");
  const qbtest::RunResult result = qbtest::run(argv, env);
  *peakKib = peakKibOf(file);
  return result;
}

long peakKibOf(const std::string& timeReport) {
  // The figure is the last line; a failed program's exit status may come
  // before it.
  std::string text = qbtest::readFile(timeReport);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  const std::size_t lineStart = text.rfind('\n');
  const std::string last = lineStart == std::string::npos ? text : text.substr(lineStart + 1);
  return last.empty() ? -1 : std::strtol(last.c_str(), nullptr, 10);
}

bool Cli::useServer(const std::string& url, const std::string& token) const {
  return run({"config", "set", "server", url}).exitCode == 0 &&
         run({"config", "set", "token", "-"}, {}, token + "\n").exitCode == 0;
}

QJsonObject Cli::readConfig() const {
  return QJsonDocument::fromJson(QByteArray::fromStdString(qbtest::readFile(configFile())))
      .object();
}

void Cli::writeConfig(const QJsonObject& config) const {
  config_.write(QJsonDocument(config).toJson().toStdString());
}

QJsonObject jsonLine(const std::string& out) {
  QByteArray text = QByteArray::fromStdString(out).trimmed();
  const qsizetype lastBreak = text.lastIndexOf('\n');
  if (lastBreak >= 0) text = text.mid(lastBreak + 1);
  return QJsonDocument::fromJson(text).object();
}

}  // namespace qbcli
