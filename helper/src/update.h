// Swapping a staged build into its install folder once the program that used
// the folder has ended, and starting that program again.
#pragma once

#include <optional>
#include <string>

#include "command_line.h"
#include "platform/in_use.h"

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
// Its error output stays where it is when args are given and it is no file
// in the install folder or its state folder (a terminal, a pipe, a file
// elsewhere), so that a program that cannot be started again is told.
void letGoOfStartFolder(const HelperArgs* args);

// Moves from to to (a file replaces a file; a folder never lands on anything
// that exists), up to tries attempts, with a 250 ms pause after every failed
// one, each attempt decided on a look at what running programs hold. true at
// the first success. With look given, an attempt takes the look it holds
// (the first one, when it holds one) and gathers one only when it holds
// none; the look of a successful attempt stays in it, and a failed
// attempt's is dropped.
bool renameWithRetries(const std::string& from, const std::string& to, int tries,
                       std::optional<platform::InUseSet>* look = nullptr);

// The whole run: waits for the process (at most 60 s, or the shorter time
// in milliseconds that QUILLBECK_HELPER_WAIT_MS gives); then, holding the
// folder's sync lock, swaps the staged build in when its staged record names
// the build whose files are in the staging folder (the two folders are
// exchanged in one step where the file system can, so the install folder is
// never missing; else by two moves), records it as installed right away,
// and starts the program in the install folder. A swap that an earlier run
// (or a sync) left without its record is finished. Returns 0 when the
// staged build was swapped in and recorded, else 1. Prints nothing but a
// program that could not be started again (on standard error, as
// letGoOfStartFolder left it), and logs nothing.
int runUpdate(const HelperArgs& args);

}  // namespace helper
