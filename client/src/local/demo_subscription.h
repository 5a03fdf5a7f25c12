// The subscription to the "demo" channel of a server on this machine: the
// Fennick demo server's and the local test server's.
#pragma once

#include <QString>

#include "common/client_context.h"

struct DemoSubscription {
  QString server;
  QString token;
  QString engine;
  QString folderBase;  // the install folder's name below the builds root
};

// Replaces the server's demo subscription by a fresh one and has the
// scheduler sync it. Only the previous demo install's folder goes, and only
// from below the builds root. False with the reason when config.json could
// not be saved.
bool addDemoSubscription(const ClientContext& context, const DemoSubscription& demo,
                         QString* error = nullptr);
