// One server per data directory. A server holds an exclusive lock on the
// file ".server.lock" in its data directory for as long as it runs, and takes
// it before it touches anything there: a second server started on the same
// directory (on any port) ends before it sweeps, resumes or serves anything.
//
// The offline commands do not take this lock. They keep to the documents'
// own locks (DocumentStore::shareLocks), which keep them apart from a running
// server one document at a time, and none of them sweeps what a server may
// be writing.
#pragma once

#include <filesystem>
#include <string>

#include "platform/file_lock.h"

namespace server {

namespace fs = std::filesystem;

class ServerLock {
 public:
  static constexpr const char* kFileName = ".server.lock";

  // Takes the lock without waiting; the data directory is made (mode 0700)
  // when it is missing, since the lock lives in it. False with the line to
  // print in reason: "another quillbeckd serves <dataDir>" while another
  // process holds it, else what failed and the system's reason.
  bool take(const fs::path& dataDir, std::string& reason);

 private:
  // Held until the object goes (or the process ends).
  platform::FileLock lock_;
};

}  // namespace server
