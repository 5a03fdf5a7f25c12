// The local test server behind the Servers page's button: quillbeckd run as
// a child of the client on a data folder of its own, given an admin by its
// offline subcommands and filled with a demo channel through the
// command-line client. Built from the client context and the window its
// dialogs belong to; what other pages must show afterwards goes out on the
// shared events.
#pragma once

#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

#include "common/client_context.h"
#include "platform/file_lock.h"

class LocalEvents;
class QMenu;
class QWidget;
class SiblingPrograms;

class LocalServer : public QObject {
  Q_OBJECT

 public:
  LocalServer(const ClientContext& context, QWidget* window, LocalEvents* events,
              const SiblingPrograms* programs);

  // The server's data folder.
  QString dataDir() const;
  // The server answered on its port and still runs.
  bool isRunning() const;
  // A start waits for the new server to answer on its port or to end; the
  // window keeps working meanwhile.
  // The first start's admin and demo content are part of the start.
  // A start that waits for the running server to end counts too.
  bool isStarting() const { return starting_ != nullptr || preparing_ || waitingToStart_; }
  // The stored admin token, unsealed; empty when none is stored or it does
  // not open.
  QString adminToken() const;
  // The admin token as the settings keep it sealed: empty when none is kept
  // (also when it could not be sealed and config.json alone holds it).
  QString sealedAdminToken() const;

  // Asks for the port and whether to start fresh, then starts the server;
  // a running server is stopped instead.
  void runDialog();
  // Starts the server on the port; fresh erases its data first. The first
  // start on a data folder makes the admin and seeds the demo channel. It
  // returns once the server runs; whether it comes up is decided from the
  // event loop (isStarting), and only a server that answered on its port is
  // named in config.json.
  void start(int port, bool fresh);
  // Asks the running server to end, and ends it outright after a few
  // seconds; returns at once. then runs once it has ended (at once when
  // none runs).
  void stop(const std::function<void()>& then = {});
  // Fills the menu of the button's ▾ with what fits the server's state.
  void showMenu(QMenu* menu);
  void openDataFolder();
  // At the client's exit: the server does not outlive it.
  void stopOnQuit();

  // How long a started server may take to answer on its port.
  int answerWaitMs = 30000;

 private:
  void startFresh();
  // The steps of a start once the server runs: it answered on its port, it
  // ended, or it stayed silent until answerWaitMs.
  struct Start;
  void probe(const std::shared_ptr<Start>& start);
  // The port is this server's: it is asked whether it answers there.
  void askPort(const std::shared_ptr<Start>& start);
  void startEnded(const std::shared_ptr<Start>& start, int exitCode, bool crashed);
  void startFailed(const QString& message);
  void launch(const std::shared_ptr<Start>& start);
  void finishStart(const std::shared_ptr<Start>& start);
  void announceStart(const QString& address, const QString& token, bool saved);
  // Fills the server with the demo channel through the command-line client,
  // from the event loop; done runs once at the end.
  void seed(const QString& server, const QString& token, const std::function<void()>& done);
  struct Command {
    QString program;
    QStringList args;
    int limitMs = 0;
    QList<QPair<QString, QString>> env;
  };
  // Runs the command from the event loop, to its end or its time limit;
  // done gets its exit code (-1: it did not start, was ended or ran out of
  // time) and its standard output.
  void runCommand(const Command& command, const std::function<void(int, const QByteArray&)>& done);
  void promoteDemoUpdate();
  // The data folder is one user's for all of its clients (each configuration
  // folder has one): a client holds its lock from before it changes the
  // folder until its server has ended. False with the warning's text when
  // another client holds it.
  bool holdDataFolder(QString* why);
  void releaseDataFolder();

  ClientContext ctx_;
  QWidget* window_;
  LocalEvents* events_;
  const SiblingPrograms* programs_;
  QProcess* process_ = nullptr;
  // The server being started, until it answered or failed.
  QProcess* starting_ = nullptr;
  // A server being ended, until it has.
  QPointer<QProcess> stopping_;
  // The first start's admin or demo content is being made.
  bool preparing_ = false;
  // A start waits for the running server to end.
  bool waitingToStart_ = false;
  // The offline subcommands and command-line clients that run (for a start,
  // or a promotion).
  QList<QPointer<QProcess>> commands_;
  // "Promote the demo update" runs.
  bool promoting_ = false;
  std::unique_ptr<platform::FileLock> dataLock_;
};
