// Swapping a staged build into its install folder once the program that used
// the folder has ended, and starting that program again.
#pragma once

#include <string>

#include "command_line.h"

namespace helper {

// Leaves the working folder and the files the helper was started with: it
// works in the root folder, its standard input and output go to the null
// device and no other inherited descriptor stays open. A folder it works in
// or a file it holds would keep the install folder in use for its own moves.
void letGoOfStartFolder();

// Moves from to to (a file replaces a file; a folder never lands on anything
// that exists), up to tries attempts, with a 250 ms pause after every failed
// one. true at the first success.
bool renameWithRetries(const std::string& from, const std::string& to, int tries);

// The whole run: waits for the process (at most 60 s, or the shorter time
// in milliseconds that QUILLBECK_HELPER_WAIT_MS gives); then, holding the
// folder's sync lock, swaps the staged build in when its staged record names
// the build whose files are in the staging folder (the two folders are
// exchanged in one step, so the install folder is never missing), records
// it as installed, and starts the program in the install folder. Returns 0
// when the staged build was swapped in and recorded, else 1. Silent: prints
// and logs nothing.
int runUpdate(const HelperArgs& args);

}  // namespace helper
