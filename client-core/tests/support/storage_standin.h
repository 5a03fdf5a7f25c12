// A stand-in of the server's build-storage routes (GET and PUT /api/storage)
// and of GET /api/backups, for a quillbeckd whose own storage routes are not
// available: it keeps the rules of those routes (admin token, body checks, a
// listing probe of the bucket with the given credential) and writes
// varn.json into that server's data directory, so the real server then
// serves Varn channels from the saved bucket. Saves can be refused or
// answered late on purpose.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "standin_http.h"

namespace qbclient {

class StorageStandIn {
 public:
  struct Options {
    std::string dataDir;     // of the real quillbeckd
    std::string adminToken;  // the one token accepted
  };
  explicit StorageStandIn(Options options);

  std::string url() const { return http_->url(); }
  std::vector<HttpExchange> requests() const { return http_->requests(); }

  // The next `times` saves are answered status {"error": message} unseen.
  void refuseSaves(int times, int status, const std::string& message);
  // The next `times` saves are answered delayMs late; with apply they are
  // carried out (probe and varn.json) before the late answer.
  void answerSavesLate(int times, int delayMs, bool apply);
  // GET /api/backups answers this status, and "shared" with 200.
  void setBackups(int status, bool shared);

 private:
  HttpReply handle(const HttpExchange& exchange);
  HttpReply save(const std::string& body);
  HttpReply storageInfo() const;

  Options options_;
  std::mutex mutex_;
  int refusals_ = 0;
  int refusalStatus_ = 400;
  std::string refusalMessage_;
  int lateSaves_ = 0;
  int lateMs_ = 0;
  bool lateApply_ = false;
  int backupsStatus_ = 200;
  bool backupsShared_ = false;
  std::unique_ptr<StandInHttp> http_;
};

}  // namespace qbclient
