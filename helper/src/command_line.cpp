#include "command_line.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace helper {

namespace {

// The path made absolute against base (the working folder the helper was
// started in when empty), with ".", ".." and repeated or trailing separators
// gone; empty when that folder cannot be known or the text is empty.
std::string absoluteClean(const char* text, const std::string& base = {}) {
  namespace fs = std::filesystem;
  if (!*text) return {};
  std::error_code ec;
  fs::path path = base.empty() || fs::path(text).is_absolute() ? fs::absolute(fs::path(text), ec)
                                                               : fs::path(base) / text;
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
  // The program is started in the install folder, and a relative path
  // names it there.
  args->program =
      args->installFolder.empty() ? std::string() : absoluteClean(argv[3], args->installFolder);
  return !args->installFolder.empty() && !args->program.empty();
}

}  // namespace helper
