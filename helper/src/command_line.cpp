#include "command_line.h"

#include <cstdlib>

namespace helper {

bool parseCommandLine(int argc, const char* const* argv, HelperArgs* args) {
  if (argc < 4 || !args) return false;
  // Leading digits count, as a decimal reading of the text; text without
  // them is 0, which names no process.
  args->processId = std::strtol(argv[1], nullptr, 10);
  args->installFolder = argv[2];
  args->program = argv[3];
  return true;
}

}  // namespace helper
