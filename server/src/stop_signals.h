// How the server ends on SIGTERM or SIGINT: the signals are taken by one
// thread of their own, which lets the work that must not be cut short (a
// backup run under way) finish before the process ends.
#pragma once

#include <functional>

namespace server {

// Blocks SIGTERM and SIGINT in the calling thread and in every thread it
// starts afterwards. Call it first thing, before any thread is started.
void blockStopSignals();

// Starts the thread that waits for a blocked stop signal; when one arrives
// it runs beforeExit, flushes the output and ends the process with exit
// code 0. The thread lives as long as the process.
bool onStopSignal(std::function<void()> beforeExit);

}  // namespace server
