// What the single-instance channel of the desktop client needs of the system:
// a folder that only the current user can enter, and the user id of the peer
// of a local socket connection.
#pragma once

#include <string>

namespace platform {

// Creates the folder with mode 0700 when it is missing and checks that it is
// a real folder (not a link) owned by the current user that no one else may
// enter. False with the reason in err otherwise; an existing folder of the
// user with wider rights is narrowed to 0700.
bool makePrivateFolder(const std::string& path, std::string* err);

// Whether the process at the other end of the connected local socket runs as
// the current user. False when that cannot be told.
bool peerIsCurrentUser(int socketDescriptor);

// The current user's numeric id, as text.
std::string currentUserId();

}  // namespace platform
