// A disk that takes no more: writes past a size fail with "File too large"
// (EFBIG), as they would with "No space left on device" on a full one, and
// need no privilege to arrange.
#pragma once

#include <sys/resource.h>

#include <csignal>
#include <string>
#include <vector>

namespace qbtest {

// While the object lives, this process cannot make a file grow past bytes:
// the write that would fails (SIGXFSZ is ignored, so it is not killed).
// Only for test programs that run nothing else meanwhile.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, oldHandler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_{};
  void (*oldHandler_)(int) = SIG_DFL;
};

// argv run so that the program cannot make a file grow past bytes, with
// SIGXFSZ ignored (the program sees the failed write, as on a full disk).
inline std::vector<std::string> withFileSizeLimit(long long bytes, std::vector<std::string> argv) {
  std::vector<std::string> out{"/bin/sh", "-c",
                               "trap '' XFSZ; exec prlimit --fsize=\"$0\" -- \"$@\"",
                               std::to_string(bytes)};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

}  // namespace qbtest
