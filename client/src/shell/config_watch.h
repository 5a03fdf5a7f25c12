// config.json is shared with the command-line client and anyone's editor:
// the watch notices when the file holds another configuration than the one
// this client last wrote or read, reloads the scheduler (timers and status
// lines) and tells the window, so that every page shows the file as it is
// now, as after a change made in the client itself.
//
// The client's own writes go through the store, which hands the watch the
// bytes it wrote: those are known, and only other programs' changes count.
// A file that cannot be read as a configuration (an editor's half-written
// save, a pipe) changes nothing: what was shown stays until the file reads
// again.
#pragma once

#include <QByteArray>
#include <QFileSystemWatcher>
#include <QMutex>
#include <QObject>
#include <QTimer>

class SyncScheduler;
namespace quillbeck {
class ConfigStore;
}

class ConfigWatch : public QObject {
  Q_OBJECT

 public:
  // Watches the store's file; scheduler, when given, is reloaded before
  // changedOutside. The store must outlive the watch.
  ConfigWatch(quillbeck::ConfigStore* store, SyncScheduler* scheduler, QObject* parent = nullptr);
  ~ConfigWatch() override;

  // How long the file must stay as it is before it is read: an editor's
  // save of several steps counts once.
  static constexpr int kSettleMs = 250;

  // Reads the file now, as the watch does once a change has settled: when
  // another program changed it, the scheduler is reloaded, changedOutside
  // is emitted and the result is true.
  bool lookNow();

 signals:
  // Another program changed config.json; the scheduler was reloaded.
  void changedOutside();

 private:
  void watchFile();
  // Another program's change is in the file: the scheduler is reloaded and
  // changedOutside emitted.
  void followOutside();

  quillbeck::ConfigStore* store_;
  SyncScheduler* scheduler_;
  QFileSystemWatcher watcher_;
  QTimer settle_;
  // The bytes the client last wrote or read; the store's writes set them
  // from its writing thread.
  mutable QMutex knownMutex_;
  QByteArray known_;
};
