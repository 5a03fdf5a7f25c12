// The helper's command line: who to wait for, which folder to update and
// what to start afterwards.
#pragma once

#include <string>

namespace helper {

struct HelperArgs {
  long processId = 0;         // 0 when the text is no number
  std::string installFolder;  // absolute and clean, without a trailing separator
  std::string program;        // full path of the program to start afterwards
};

// Reads the three items after the program's own name; further items are
// ignored. The install folder is made absolute against the working folder
// (the helper leaves it before it moves anything), the program against the
// install folder, where it is started; both are cleaned. false when fewer
// than three are given, or the working folder a relative path needs is gone.
bool parseCommandLine(int argc, const char* const* argv, HelperArgs* args);

}  // namespace helper
