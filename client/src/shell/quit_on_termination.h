// Ends the client on a request from outside to end it (a logout, a service
// manager, `kill`) the way Quit does: the event loop returns, and everything
// that runs at the client's exit runs, the local server's stop included.
#pragma once

#include <QString>

class QObject;

// Installs the watch, owned by parent. False with the reason when the
// system gives no way to watch for such requests.
bool quitOnTerminationRequest(QObject* parent, QString* error);
