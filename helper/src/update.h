// Swapping a staged build into its install folder once the program that used
// the folder has ended, and starting that program again.
#pragma once

#include <string>

#include "command_line.h"

namespace helper {

// The state folder beside the install folder (where a sync stages builds),
// made the user's own where an older client left it open to the group
// (platform::ensureOwnFolder). false, with what is wrong and what to do in
// problem, when it is not the user's own and cannot be made so; true when
// it is, or is not there at all.
bool checkStateFolder(const HelperArgs& args, std::string* problem);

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
// exchanged in one step where the file system can, so the install folder is
// never missing; else by two moves), records it as installed right away,
// and starts the program in the install folder. A swap that an earlier run
// (or a sync) left without its record is finished. Returns 0 when the
// staged build was swapped in and recorded, else 1. Prints and logs
// nothing.
int runUpdate(const HelperArgs& args);

}  // namespace helper
