#include "command_line.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace helper {

namespace {

// The path made absolute against the working folder the helper was started
// in, with ".", ".." and repeated or trailing separators gone; empty when
// that folder cannot be known or the text is empty.
std::string absoluteClean(const char* text) {
  namespace fs = std::filesystem;
  if (!*text) return {};
  std::error_code ec;
  fs::path path = fs::absolute(fs::path(text), ec);
  if (ec) return {};
  path = path.lexically_normal();
  // "/a/b/" keeps an empty last part; the folder is "/a/b".
  if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
  return path.string();
}

}  // namespace

bool parseCommandLine(int argc, const char* const* argv, HelperArgs* args) {
  if (argc < 4 || !args) return false;
  // Leading digits count, as a decimal reading of the text; text without
  // them is 0, which names no process.
  args->processId = std::strtol(argv[1], nullptr, 10);
  args->installFolder = absoluteClean(argv[2]);
  args->program = absoluteClean(argv[3]);
  return !args->installFolder.empty() && !args->program.empty();
}

}  // namespace helper
