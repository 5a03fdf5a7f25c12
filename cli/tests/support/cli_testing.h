// Test support for quillbeck: the built program run as a process with its
// configuration in a folder of the test's own.
#pragma once

#include <QJsonObject>
#include <QProcess>
#include <map>
#include <string>
#include <vector>

#include "client_testing.h"
#include "qbtest/qbtest.h"

namespace qbcli {

// The quillbeck program built beside the tests.
std::string programPath();
// A file of the test folder (golden texts).
std::string testFile(const std::string& name);

// The lines of the golden usage text of the commands that begin with the
// words (each "  quillbeck <words>" line and the indented lines that
// continue it), under "Usage:": what a usage error of those commands
// prints on standard output.
std::string usageOf(const std::string& words);

// The peak resident memory in KiB that "time -o <file> -f %M" wrote; -1
// when the file holds none.
long peakKibOf(const std::string& timeReport);

// Runs quillbeck with QUILLBECK_CONFIG_DIR pointing at a folder of its own.
class Cli {
 public:
  Cli();
  // Extra environment (an empty value removes the variable); standard input.
  qbtest::RunResult run(const std::vector<std::string>& args,
                        std::map<std::string, std::string> env = {},
                        const std::string& input = "") const;
  // As run, on a disk where no file can grow past bytes: each write past
  // that fails ("File too large"), as on a full disk.
  qbtest::RunResult runOnFullDisk(long long bytes, const std::vector<std::string>& args,
                                  std::map<std::string, std::string> env = {}) const;
  // As run, and gives the process's peak resident memory in KiB (-1 when
  // it could not be measured).
  qbtest::RunResult runMeasured(const std::vector<std::string>& args, long* peakKib,
                                std::map<std::string, std::string> env = {}) const;
  // As run, with standard input and standard error on a terminal of its
  // own (standard output stays a pipe). Each question the program asks
  // there (a prompt ending in "[y/N] ") gets the next of answers and a line
  // end; with answers used up, the terminal's input ends. err is what the
  // terminal showed, line ends as "\n".
  qbtest::RunResult runOnTerminal(const std::vector<std::string>& args,
                                  const std::vector<std::string>& answers,
                                  std::map<std::string, std::string> env = {}) const;
  // Starts quillbeck with args in the background (as run would), and
  // returns once it has said on standard error that it waits for the
  // configuration that another process holds (ConfigLock); false when it
  // ended, or said something else, first.
  bool startWaitingForConfig(QProcess& process, const std::vector<std::string>& args) const;
  const qbclient::ConfigDir& config() const { return config_; }
  std::string configFile() const { return config_.file().toStdString(); }
  // Makes url the configured server with token as its default token; false
  // when quillbeck refused.
  bool useServer(const std::string& url, const std::string& token) const;
  QJsonObject readConfig() const;
  void writeConfig(const QJsonObject& config) const;

 private:
  qbclient::ConfigDir config_;
};

// config.json's lock held, as another quillbeck process holds it while it
// changes the file, until letGo() or the end of the object.
class ConfigLock {
 public:
  explicit ConfigLock(const Cli& cli);
  ~ConfigLock() { letGo(); }
  ConfigLock(const ConfigLock&) = delete;
  ConfigLock& operator=(const ConfigLock&) = delete;
  bool held() const { return fd_ >= 0; }
  void letGo();

 private:
  int fd_ = -1;
};

// The one JSON object of a line of output (its last line when several).
QJsonObject jsonLine(const std::string& out);

}  // namespace qbcli
