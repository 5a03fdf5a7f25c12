// A stand-in between the backup code and the S3-compatible test server:
// every request goes on to the real server and its answer comes back, with
// the changes a test asks for.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>

#include "http_test_server.h"

namespace backuptest {

class BucketProxy {
 public:
  struct Options {
    // Hold the first PUT of a manifest until release(): a backup run then
    // stands still between uploading its chunks and writing its manifest.
    bool holdManifest = false;
    // In listings, objects whose key ends with this text changed long ago
    // (the year 2000), whatever the server says.
    std::string agedSuffix;
    // Chunk GETs (keys under "chunks/") are counted from 1. After this many
    // have been answered, the next ones get 500; -1: never.
    int failChunksAfter = -1;
    // The chunk GET of this number is answered with one byte of its body
    // changed; 0: none.
    int tamperChunk = 0;
    // The chunk GET of this number is held until release(); 0: none.
    int holdChunk = 0;
  };

  BucketProxy(std::string upstream, Options options);
  ~BucketProxy();
  BucketProxy(const BucketProxy&) = delete;
  BucketProxy& operator=(const BucketProxy&) = delete;

  // The endpoint to give the backup settings in place of the server's.
  std::string base() const { return server_.base(); }
  // Waits until a manifest PUT (or the chunk GET to hold) is held; false
  // after five minutes without.
  bool waitUntilHolding();
  // Lets a held PUT (and every later one) go on.
  void release();

 private:
  varntest::HttpResponse answer(const varntest::HttpRequest& request);

  const std::string upstream_;
  const Options options_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool holding_ = false;
  bool released_ = false;
  int chunkGets_ = 0;
  varntest::TestHttpServer server_;
};

}  // namespace backuptest
