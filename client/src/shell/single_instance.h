// One desktop client per configuration folder.
//
// The guard is a lock file in the configuration folder; the channel over
// which a second start hands its request ("raise" or a link) to the running
// client is a local socket in a folder of the user alone, named after the
// configuration file's canonical path, so that every way of writing the
// folder (a link to it, "." segments) reaches the same client. A connection
// from another user is dropped unread. The running client keeps its socket:
// one that a temporary-folder cleaner removed is made again.
#pragma once

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>
#include <QTimer>
#include <memory>

// "quillbeck-" + the first 16 hex digits of SHA-1 of the configuration path.
QString instanceServerName(const QString& configPath);

// The configuration file's path with its folder's links and "." and ".."
// segments resolved, as the instance is named by it; the path as given when
// its folder does not exist.
QString canonicalConfigPath(const QString& configPath);

// The per-user folder of the channel: the first of $XDG_RUNTIME_DIR/quillbeck
// (with a runtime folder), <temp>/quillbeck-<uid> and
// <cache>/quillbeck-channel that is, or could be made, a folder of the
// current user that no one else may enter. Empty with the reasons in err when
// none is: a folder that another user made first is never used.
QString instanceSocketFolder(QString* err);

struct InstanceOptions {
  QString configPath;  // config.json, after "--config-dir" was applied
  QString message;     // "raise" or the pending link
  bool afterReset = false;
  int connectWaitMs = 200;
  int writeWaitMs = 1000;
  int resetTries = 20;
  int resetPauseMs = 250;
  // How long a second start keeps trying to reach the client that holds the
  // lock (one that is starting, or making its removed socket again).
  int reachTries = 30;
  int reachPauseMs = 100;
  // How often the running client looks whether its socket is still there.
  int socketCheckMs = 1000;
};

class SingleInstance : public QObject {
  Q_OBJECT

 public:
  explicit SingleInstance(QObject* parent = nullptr);
  ~SingleInstance() override;

  enum class Outcome {
    Running,     // this process holds the lock and listens
    HandedOver,  // another client has the configuration: exit with 0
    Failed,      // no private channel folder, the configuration folder
                 // cannot be made or locked, or the client that holds its
                 // lock cannot be reached (see err)
  };
  Outcome acquire(const InstanceOptions& options, QString* err);

  QString socketPath() const { return socketPath_; }

 signals:
  // The trimmed text of one instance message.
  void messageReceived(QString text);

 private:
  // Hands the message to a client that listens in any candidate folder.
  bool handOver(const InstanceOptions& options);
  // Listens in the first candidate folder where the channel can be made.
  bool listenInFirstFolder(QString* err);
  bool listen(QString* err);
  // Makes the socket again when it is no longer there.
  void keepSocket();
  // The running client notes beside the lock where it listens; the folder
  // of that channel, when the note names one of this configuration.
  void noteChannel();
  QString notedChannelFolder() const;
  void onNewConnection();

  std::unique_ptr<QLockFile> lock_;
  QLocalServer server_;
  QString socketPath_;
  QString serverName_;
  QString channelNotePath_;
  QTimer socketCheck_;
};
