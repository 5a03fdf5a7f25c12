/*
 * Tells programs from other files by their first bytes and sets permission bits to match. The mode
 * is changed through the same open descriptor that was examined, so a rename in between cannot
 * redirect the change to another file. setInstalledMode first resets a regular file to the plain
 * mode the mask allows and then calls markIfProgram, which adds execute bits only where the
 * content calls for them.
 */
#include "platform/program_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace platform {
namespace {

constexpr size_t kHeadBytes = 4;

// Reads up to kHeadBytes from the start of fd; -1 with errno on failure.
ssize_t readHead(int fd, char* head) {
  ssize_t got;
  do {
    got = ::pread(fd, head, kHeadBytes, 0);
  } while (got < 0 && errno == EINTR);
  return got;
}

bool fail(std::string* err) {
  if (err) *err = std::strerror(errno);
  return false;
}

int openNoFollow(const std::string& path) {
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
}

}  // namespace

bool looksLikeProgram(std::string_view bytes) {
  return bytes.substr(0, 4) == std::string_view("\x7f" "ELF", 4) || bytes.substr(0, 2) == "#!";
}

bool isProgramFile(const std::string& path) {
  const int fd = openNoFollow(path);
  if (fd < 0) return false;
  struct stat st{};
  char head[kHeadBytes];
  ssize_t got = -1;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) got = readHead(fd, head);
  ::close(fd);
  return got > 0 && looksLikeProgram(std::string_view(head, static_cast<size_t>(got)));
}

bool markIfProgram(int fd, std::string* err) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail(err);
  if (!S_ISREG(st.st_mode)) return true;
  char head[kHeadBytes];
  const ssize_t got = readHead(fd, head);
  if (got < 0) return fail(err);
  if (!looksLikeProgram(std::string_view(head, static_cast<size_t>(got)))) return true;
  const mode_t mode = st.st_mode & 07777;
  // The owner gets execute, and group and others get it only where they may read: for 0640, the
  // read bit 0040 shifted by two gives 0010, and with 0100 the result is 0750.
  const mode_t runnable = mode | S_IXUSR | ((mode & (S_IRGRP | S_IROTH)) >> 2);
  if (runnable != mode && ::fchmod(fd, runnable) != 0) return fail(err);
  return true;
}

mode_t creationMask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) != 0) continue;
    // strtoul skips the blanks after the six characters of the label and reads the rest as octal.
    return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8)) & 0777;
  }
  return 022;
}

bool setInstalledMode(int fd, mode_t mask, std::string* err) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail(err);
  const mode_t plain = 0666 & ~mask;
  if (S_ISREG(st.st_mode) && (st.st_mode & 07777) != plain && ::fchmod(fd, plain) != 0)
    return fail(err);
  return markIfProgram(fd, err);
}

bool markIfProgram(const std::string& path, std::string* err) {
  const int fd = openNoFollow(path);
  // O_NOFOLLOW makes open fail with ELOOP when the last name is a link; a link is left alone and
  // counts as success.
  if (fd < 0) return errno == ELOOP ? true : fail(err);
  const bool ok = markIfProgram(fd, err);
  ::close(fd);
  return ok;
}

}  // namespace platform
