// A request from outside to end this program (on Linux the SIGTERM signal, as
// a session's end or a service manager sends it; on Windows the end of the
// session) made into something an event loop can wait for, so that the
// program ends as it does on its own Quit instead of being cut off.
#pragma once

#include <string>

namespace platform {

// A descriptor that becomes readable each time such a request arrives; the
// same one on every call. -1 with the system's text in err when it cannot be
// set up (the request then ends the program at once, as before).
int terminationRequests(std::string* err);

// Takes what made the descriptor readable, so that it waits for the next
// request.
void acknowledgeTerminationRequests(int descriptor);

}  // namespace platform
