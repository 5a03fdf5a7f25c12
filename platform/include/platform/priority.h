// The scheduling priority of the calling thread.
#pragma once

#include <string>

namespace platform {

// Lowers the calling thread to background priority (a nice value of 10 on
// Linux, below-normal on Windows): it runs at full speed on an idle machine
// and yields to ordinary threads when the cores are busy. Threads that it
// starts afterwards inherit the lower priority; the rest of the process keeps
// its own. False with the system's text in err when the change was refused.
bool lowerThreadPriority(std::string* err);

// The nice value of the calling thread (0 for an ordinary thread).
int threadNiceValue();

}  // namespace platform
