// quillbeck-helper <process id> <install folder> <program>
//
// Runs without a window or console output: the desktop client starts it
// detached right before it quits, and nobody reads what it prints or
// returns. QUILLBECK_HELPER_WAIT_MS shortens the wait for the process to
// end (sixty seconds). Exit code 0 when the staged build was swapped in, 1 otherwise.
#include "command_line.h"
#include "update.h"

int main(int argc, char** argv) {
  try {
    // The paths are made absolute against the folder it was started in;
    // then it lets go of that folder and the files it was started with, which
    // may lie inside the very folder it is about to move.
    helper::HelperArgs args;
    const bool parsed = helper::parseCommandLine(argc, argv, &args);
    helper::letGoOfStartFolder();
    if (!parsed) return 1;
    return helper::runUpdate(args);
  } catch (...) {
    return 1;
  }
}
