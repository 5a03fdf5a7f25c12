// What the local environments tell the rest of the window. The demo
// environment, the local server and the set-up wizard all emit on one
// shared object, so that the window connects to each kind of news once.
#pragma once

#include <QObject>
#include <QString>

class LocalEvents : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

 signals:
  // config.json's servers or subscriptions changed.
  void serversChanged();
  void subscriptionsChanged();
  // A server to select on the Servers page, and the one the admin console
  // should work on.
  void serverChosen(QString url);
  void adminServerChosen(QString url);
  void adminPageRequested();
  // The local test server started or stopped.
  void localServerStateChanged();
  // A line for the window's status bar; timeoutMs 0 keeps it until the next.
  void statusMessage(QString text, int timeoutMs = 0);
};
