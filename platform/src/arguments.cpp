#include "platform/arguments.h"

namespace platform {

// On Linux the process list reads the command line from the process's own
// argument memory, so overwriting it in place is enough.
void blankArgument(char* argument) {
  for (char* p = argument; p && *p; ++p) *p = '*';
}

void blankOptionValues(int argc, char** argv, std::initializer_list<std::string_view> options) {
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string_view arg = argv[i];
    for (std::string_view option : options) {
      if (arg == option) {
        blankArgument(argv[++i]);
        break;
      }
    }
  }
}

}  // namespace platform
