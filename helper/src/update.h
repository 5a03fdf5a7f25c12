// Swapping a staged build into its install folder once the program that used
// the folder has ended, and starting that program again.
#pragma once

#include <string>

#include "command_line.h"

namespace helper {

// Moves from to to (a file replaces a file; a folder never lands on anything
// that exists), up to tries attempts, with a 250 ms pause after every failed
// one. true at the first success.
bool renameWithRetries(const std::string& from, const std::string& to, int tries);

// The whole run: waits for the process (at most 60 s), swaps the staged
// build in (with roll-back), records it as installed and starts the program
// in the install folder. Returns 0 when the staged build was swapped in and
// recorded, else 1. Silent: prints and logs nothing.
int runUpdate(const HelperArgs& args);

}  // namespace helper
