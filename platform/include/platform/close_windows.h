// Asking another program's windows to close, as a user's click on their close
// buttons would. Part of the desktop layer (quillbeck-platform-desktop),
// which talks to the X server of DISPLAY.
#pragma once

namespace platform {

// Sends WM_DELETE_WINDOW to every X11 window whose _NET_WM_PID is the
// process id and that takes part in that protocol. Returns how many windows
// were asked (0 without a display or without such windows).
int askWindowsToClose(long processId);

}  // namespace platform
