// Where a test may stop a program between two steps of its work.
#pragma once

namespace platform {

// Ends the process at once, as SIGKILL would, when the environment variable
// QUILLBECK_TEST_STOP_AT names this point: a test stops a program between
// any two of its moves this way and looks at what it left. The variable is
// read only when it is set, and nothing else changes.
void stopPoint(const char* point);

// Stops the process, as SIGSTOP would, when the environment variable
// QUILLBECK_TEST_PAUSE_AT names this point; it goes on where it was once it
// gets SIGCONT. A test does something between two steps of a program this
// way (starts another program, changes a file) and then lets it go on. The
// variable is read only when it is set, and nothing else changes.
void pausePoint(const char* point);

}  // namespace platform
