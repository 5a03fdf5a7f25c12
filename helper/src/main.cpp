// quillbeck-helper <process id> <install folder> <program>
//
// Runs without a window: the desktop client starts it detached right before
// it quits. It prints nothing, except its usage for --help, a state folder
// it may not use (on standard error, before it lets go of its output) and a
// program it could not start again (on standard error, when that is no file
// in the folders it moves). QUILLBECK_HELPER_WAIT_MS shortens the wait for
// the process to end (sixty seconds). Exit code 0 when the staged build was
// swapped in, 1 otherwise.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "command_line.h"
#include "update.h"

namespace {

constexpr char kUsage[] =
    "Usage: quillbeck-helper <process id> <install folder> <program>\n"
    "\n"
    "Waits for the process to end (at most 60 seconds), swaps the build that a\n"
    "sync staged for the install folder into it, and starts the program again\n"
    "in the install folder (a relative <program> is a path in the install\n"
    "folder). Exit code 0 when the staged build was swapped in, 1 otherwise.\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    return std::fputs(kUsage, stdout) >= 0 && std::fflush(stdout) == 0 ? 0 : 1;
  }
  // An error output whose reader has gone makes a write fail, never ends the
  // helper: its exit code tells the swap's outcome.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    // The paths are made absolute against the folder it was started in;
    // then it lets go of that folder and the files it was started with, which
    // may lie inside the very folder it is about to move.
    helper::HelperArgs args;
    const bool parsed = helper::parseCommandLine(argc, argv, &args);
    // A state folder that an older client left open to others is made the
    // user's own; one that cannot be is named, with what to do, while the
    // helper still has its error output.
    std::string problem;
    if (parsed && !helper::checkStateFolder(args, &problem)) {
      std::fprintf(stderr, "quillbeck-helper: %s\n", problem.c_str());
      std::fflush(stderr);
    }
    helper::letGoOfStartFolder(parsed ? &args : nullptr);
    if (!parsed) return 1;
    return helper::runUpdate(args);
  } catch (...) {
    return 1;
  }
}
