// Test support for the client core: a configuration folder of its own (and
// config.json as a document, config_document.h), a quillbeckd with a team
// and published builds, Varn pushes to moto, small listeners that
// misbehave, and a sync run to its end.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config_document.h"
#include "qbtest/qbtest.h"
#include "quillbeck/syncer.h"
#include "server_harness.h"

namespace qbclient {

namespace fs = std::filesystem;

// QUILLBECK_CONFIG_DIR points at a fresh folder while the object lives.
class ConfigDir {
 public:
  ConfigDir();
  ~ConfigDir();
  QString dir() const { return QString::fromStdString(temp_.str()) + "/cfg"; }
  QString file() const { return dir() + "/config.json"; }
  void write(const std::string& text) const;

 private:
  qbtest::TempDir temp_{"qbcfg"};
};

// The token as the plain-http record beside the test's configuration
// releases it for a request to the server that asks no one; none when it is
// held back.
quillbeck::SendableToken sendable(const QString& server, const QString& token);

// A port on 127.0.0.1 where every connection is refused while the test runs.
int closedPort();

// The object as one compact JSON line.
std::string compact(const QJsonObject& o);
// The permission bits of the file or folder at the path (0 when it is missing).
int modeOf(const QString& path);

// A loopback HTTP listener on its own thread. The handler gets each request
// (head and body) and returns the raw bytes to send back; an empty answer
// holds the connection open without answering until the listener stops.
class TestListener {
 public:
  using Handler = std::function<std::string(const std::string& request)>;
  explicit TestListener(Handler handler);
  ~TestListener();
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> requests() const;

  // "HTTP/1.1 <status> X\r\nContent-Length: <n>\r\n..." with the body.
  static std::string answer(int status, const std::string& body,
                            const std::string& contentType = "application/json");

 private:
  void serve();
  void handle(int fd);
  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<int> held_;
  std::thread thread_;
};

// A quillbeckd with an admin token, a member "mem" and whole-file builds
// published through its routes.
class Team {
 public:
  Team();
  QString url() const { return QString::fromStdString(server_->url("")); }
  const std::string& adminToken() const { return admin_; }
  const std::string& dataDir() const { return data_; }
  // Mints a token for a new user with that role (and publisher channels).
  std::string token(const std::string& user, const std::string& role = "member");
  // Uploads files (path -> bytes) as build, finalises it and points the
  // channel at it (creating the channel when needed).
  void publish(const std::string& channel, const std::string& build,
               const std::map<std::string, std::string>& files);
  qbserver::HttpResult call(const std::string& method, const std::string& path,
                            const std::string& body = "");
  // The files of the build folder pushed to a fresh moto bucket with
  // quillbeck-varn push --register, and varn.json pointing at that bucket.
  void pushVarn(const std::string& channel, const fs::path& folder);

 private:
  qbtest::TempDir temp_{"qbteam"};
  std::string data_;
  std::string admin_;
  std::string bucket_;
  std::unique_ptr<qbserver::Server> server_;
};

// How one sync ended and what it reported on the way.
struct SyncOutcome {
  std::string end;  // "finished", "blocked" or "failed"; empty: no end within the time
  bool downloaded = false;
  QString message;
  QString buildId;  // of a blocked sync
  QStringList progress;
  std::vector<int> percents;
};
SyncOutcome runSync(quillbeck::Syncer& syncer, const QJsonObject& subscription, bool force = false,
                    int timeoutMs = 120000);

QJsonObject subscription(const QString& name, const QString& server, const QString& channel,
                         const QString& dir, const QString& token = {});

// The "subscriptions" array of a config.json document, as it was written.
QJsonArray configSubscriptions(const QJsonObject& config);

// Every regular file below root with its bytes (paths relative, "/").
std::map<std::string, std::string> tree(const fs::path& root);
void writeTree(const fs::path& root, const std::map<std::string, std::string>& files);

inline std::string str(const QString& s) { return s.toStdString(); }

}  // namespace qbclient
