// quillbeck-helper <process id> <install folder> <program>
//
// Runs without a window or console output: the desktop client starts it
// detached right before it quits, and nobody reads what it prints or
// returns. Exit code 0 when the staged build was swapped in, 1 otherwise.
#include "command_line.h"
#include "update.h"

int main(int argc, char** argv) {
  try {
    helper::HelperArgs args;
    if (!helper::parseCommandLine(argc, argv, &args)) return 1;
    return helper::runUpdate(args);
  } catch (...) {
    return 1;
  }
}
