// The local test server behind the Servers page's button: quillbeckd run as
// a child of the client on a data folder of its own, given an admin by its
// offline subcommands and filled with a demo channel through the
// command-line client. Built from the client context and the window its
// dialogs belong to; what other pages must show afterwards goes out on the
// shared events.
#pragma once

#include <QObject>
#include <QString>

#include "common/client_context.h"

class LocalEvents;
class QMenu;
class QProcess;
class QWidget;
class SiblingPrograms;

class LocalServer : public QObject {
  Q_OBJECT

 public:
  LocalServer(const ClientContext& context, QWidget* window, LocalEvents* events,
              const SiblingPrograms* programs);

  // The server's data folder.
  QString dataDir() const;
  bool isRunning() const;
  // The stored admin token, unsealed; empty when none is stored or it does
  // not open.
  QString adminToken() const;

  // Asks for the port and whether to start fresh, then starts the server;
  // a running server is stopped instead.
  void runDialog();
  // Starts the server on the port; fresh erases its data first. The first
  // start on a data folder makes the admin and seeds the demo channel.
  void start(int port, bool fresh);
  void stop();
  // Fills the menu of the button's ▾ with what fits the server's state.
  void showMenu(QMenu* menu);
  void openDataFolder();
  // At the client's exit: the server does not outlive it.
  void stopOnQuit();

 private:
  void startFresh();
  void seed(const QString& server, const QString& token);
  void promoteDemoUpdate();

  ClientContext ctx_;
  QWidget* window_;
  LocalEvents* events_;
  const SiblingPrograms* programs_;
  QProcess* process_ = nullptr;
};
