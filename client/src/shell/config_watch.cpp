#include "shell/config_watch.h"

#include <QFileInfo>
#include <QJsonDocument>

#include "quillbeck/config_store.h"
#include "shell/sync_scheduler.h"

namespace {

// The file's bytes; false when something there cannot be read (a missing
// file reads as empty).
bool readBytes(const QString& path, QByteArray* bytes) {
  QString why;
  return quillbeck::readConfigFile(path, bytes, &why);
}

// Whether the bytes are a configuration the client can show: nothing, or a
// JSON object.
bool readable(const QByteArray& bytes) {
  if (bytes.trimmed().isEmpty()) return true;
  return QJsonDocument::fromJson(bytes).isObject();
}

}  // namespace

ConfigWatch::ConfigWatch(quillbeck::ConfigStore* store, SyncScheduler* scheduler, QObject* parent)
    : QObject(parent), store_(store), scheduler_(scheduler) {
  readBytes(store_->path(), &known_);
  store_->onWritten = [this](const QByteArray& read, const QByteArray& written) {
    bool carriedOutside = false;
    {
      QMutexLocker lock(&knownMutex_);
      // What the write read was another program's change that the watch had
      // not followed yet: the file now holds it under this client's bytes,
      // so it is followed here, as the watch would have.
      carriedOutside = read != known_ && readable(read);
      known_ = written;
    }
    // The first write may have made the folder and the file.
    QMetaObject::invokeMethod(this, &ConfigWatch::watchFile, Qt::QueuedConnection);
    if (carriedOutside) {
      QMetaObject::invokeMethod(this, &ConfigWatch::followOutside, Qt::QueuedConnection);
    }
  };
  settle_.setSingleShot(true);
  settle_.setInterval(kSettleMs);
  connect(&settle_, &QTimer::timeout, this, &ConfigWatch::lookNow);
  // A save that replaces the file (a rename over it) ends the file's own
  // watch; the folder's watch sees it, and the file is watched again.
  connect(&watcher_, &QFileSystemWatcher::fileChanged, this, [this] {
    watchFile();
    settle_.start();
  });
  connect(&watcher_, &QFileSystemWatcher::directoryChanged, this, [this] {
    watchFile();
    settle_.start();
  });
  watchFile();
}

ConfigWatch::~ConfigWatch() { store_->onWritten = nullptr; }

void ConfigWatch::watchFile() {
  const QString path = store_->path();
  const QString folder = QFileInfo(path).absolutePath();
  if (!watcher_.directories().contains(folder) && QFileInfo(folder).isDir()) {
    watcher_.addPath(folder);
  }
  if (!watcher_.files().contains(path) && QFileInfo::exists(path)) watcher_.addPath(path);
}

bool ConfigWatch::lookNow() {
  QByteArray bytes;
  if (!readBytes(store_->path(), &bytes) || !readable(bytes)) return false;
  {
    QMutexLocker lock(&knownMutex_);
    if (bytes == known_) return false;
    known_ = bytes;
  }
  followOutside();
  return true;
}

void ConfigWatch::followOutside() {
  if (scheduler_) scheduler_->reload();
  emit changedOutside();
}
