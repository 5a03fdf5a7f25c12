#include "shell/single_instance.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QSaveFile>
#include <QStandardPaths>
#include <QStringList>
#include <QThread>
#include <string>

#include "platform/private_channel.h"
#include "quillbeck/config_store.h"

QString instanceServerName(const QString& configPath) {
  const QByteArray digest =
      QCryptographicHash::hash(configPath.toUtf8(), QCryptographicHash::Sha1).toHex();
  return QStringLiteral("quillbeck-") + QString::fromLatin1(digest.left(16));
}

QString canonicalConfigPath(const QString& configPath) {
  const QFileInfo file(configPath);
  const QString folder = QFileInfo(file.absolutePath()).canonicalFilePath();
  if (folder.isEmpty()) return configPath;
  return folder + QLatin1Char('/') + file.fileName();
}

// The folders the channel may live in, in the order they are tried.
QStringList instanceSocketFolders() {
  QStringList candidates;
  const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (!runtime.isEmpty()) candidates << runtime + QStringLiteral("/quillbeck");
  candidates << QDir::tempPath() + QStringLiteral("/quillbeck-") +
                    QString::fromStdString(platform::currentUserId());
  const QString cache = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
  if (!cache.isEmpty()) {
    QDir().mkpath(cache);
    candidates << cache + QStringLiteral("/quillbeck-channel");
  }
  return candidates;
}

QString instanceSocketFolder(QString* err) {
  QStringList reasons;
  for (const QString& folder : instanceSocketFolders()) {
    std::string reason;
    if (platform::makePrivateFolder(QFile::encodeName(folder).toStdString(), &reason)) {
      return folder;
    }
    reasons << QString::fromStdString(reason);
  }
  *err = reasons.join(QStringLiteral("; "));
  return {};
}

namespace {

// Whether the folder is one a client makes for its channel, as a note beside
// the lock may name it: of one of the kinds instanceSocketFolders gives, and
// already a real folder of the current user that no one else may enter.
// Looked at only: the mode of a folder the client did not make is never
// changed.
bool channelFolderOfOurKind(const QString& folder) {
  const QString user = QString::fromStdString(platform::currentUserId());
  const QFileInfo info(folder);
  const QString name = info.fileName();
  if (name != QLatin1String("quillbeck") && name != QStringLiteral("quillbeck-") + user &&
      name != QLatin1String("quillbeck-channel")) {
    return false;
  }
  if (info.isSymLink() || !info.isDir() || QString::number(info.ownerId()) != user) return false;
  constexpr QFileDevice::Permissions others =
      QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup |
      QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
  return (info.permissions() & others) == QFileDevice::Permissions();
}

}  // namespace

SingleInstance::SingleInstance(QObject* parent) : QObject(parent) {
  connect(&server_, &QLocalServer::newConnection, this, &SingleInstance::onNewConnection);
  connect(&socketCheck_, &QTimer::timeout, this, &SingleInstance::keepSocket);
}

SingleInstance::~SingleInstance() {
  server_.close();
  if (lock_) lock_->unlock();
}

bool SingleInstance::handOver(const InstanceOptions& options) {
  // The running client listens in the first candidate folder where its
  // channel could be made, which need not be the first: every folder it
  // may have used is tried, in its order, and then the one it noted beside
  // its lock (a client started in another environment, without the
  // session's runtime folder, listens where this start would not look). A
  // folder that is missing holds no channel, and one that is not the user's
  // alone is never spoken to.
  const QStringList own = instanceSocketFolders();
  QStringList folders = own;
  if (const QString noted = notedChannelFolder(); !noted.isEmpty() && !folders.contains(noted))
    folders << noted;
  for (const QString& folder : folders) {
    if (!QFileInfo(folder).isDir()) continue;
    if (own.contains(folder)) {
      std::string reason;
      if (!platform::makePrivateFolder(QFile::encodeName(folder).toStdString(), &reason)) continue;
    } else if (!channelFolderOfOurKind(folder)) {
      continue;
    }
    QLocalSocket socket;
    socket.connectToServer(folder + QLatin1Char('/') + serverName_, QIODevice::ReadWrite);
    if (!socket.waitForConnected(options.connectWaitMs)) continue;
    if (!options.afterReset) {
      socket.write(options.message.toUtf8());
      socket.waitForBytesWritten(options.writeWaitMs);
    }
    socket.disconnectFromServer();
    return true;
  }
  return false;
}

QString SingleInstance::notedChannelFolder() const {
  QFile note(channelNotePath_);
  if (!note.open(QIODevice::ReadOnly)) return {};
  // Only a channel of this configuration's name is looked for there.
  const QString path = QFile::decodeName(note.read(4096)).trimmed();
  const QFileInfo socket(path);
  if (!socket.isAbsolute() || socket.fileName() != serverName_) return {};
  // The note is a file anyone with the folder's rights may have written:
  // only a folder of the kinds the client makes is taken from it.
  if (!channelFolderOfOurKind(socket.absolutePath())) return {};
  return socket.absolutePath();
}

void SingleInstance::noteChannel() {
  QSaveFile note(channelNotePath_);
  if (!note.open(QIODevice::WriteOnly) || note.write(QFile::encodeName(socketPath_)) < 0 ||
      !note.commit()) {
    qWarning("quillbeck-client: cannot note the single-instance channel in %s",
             qPrintable(channelNotePath_));
  }
}

SingleInstance::Outcome SingleInstance::acquire(const InstanceOptions& options, QString* error) {
  QString reasons;
  const QString folder = instanceSocketFolder(&reasons);
  if (folder.isEmpty()) {
    *error = QStringLiteral("no private folder for the single-instance channel: %1").arg(reasons);
    return Outcome::Failed;
  }
  const QString givenDir = QFileInfo(options.configPath).absolutePath();
  if (!quillbeck::makeOwnerFolder(givenDir)) {
    *error = QStringLiteral("cannot create the configuration folder %1").arg(givenDir);
    return Outcome::Failed;
  }
  // Named once the folder exists, by its one real path.
  const QString canonical = canonicalConfigPath(options.configPath);
  const QString configDir = QFileInfo(canonical).absolutePath();
  serverName_ = instanceServerName(canonical);
  socketPath_ = folder + QLatin1Char('/') + serverName_;
  const QString lockPath = configDir + QStringLiteral("/quillbeck-client.lock");
  channelNotePath_ = configDir + QStringLiteral("/quillbeck-client.channel");
  lock_ = std::make_unique<QLockFile>(lockPath);
  lock_->setStaleLockTime(0);

  for (int tries = 0;;) {
    const bool reached = handOver(options);
    if (reached && !options.afterReset) return Outcome::HandedOver;
    if (!reached && lock_->tryLock(0)) break;
    if (lock_->error() == QLockFile::PermissionError || lock_->error() == QLockFile::UnknownError) {
      *error = QStringLiteral("cannot lock the configuration folder %1").arg(configDir);
      return Outcome::Failed;
    }
    // Another client has this configuration: wait for it to go after a
    // reset, else hand over (a client that is still starting, or making its
    // removed socket again, may not listen yet).
    if (++tries >= (options.afterReset ? options.resetTries : options.reachTries)) {
      // After a reset the old client that still answers stays in charge.
      if (reached) return Outcome::HandedOver;
      QStringList looked;
      for (const QString& folder : instanceSocketFolders())
        looked << QDir::toNativeSeparators(folder + QLatin1Char('/') + serverName_);
      if (const QString noted = notedChannelFolder(); !noted.isEmpty())
        looked << QDir::toNativeSeparators(noted + QLatin1Char('/') + serverName_);
      looked.removeDuplicates();
      *error = QStringLiteral(
                   "another Quillbeck client holds the configuration folder %1 but does not "
                   "answer on %2 - quit it, or end it if it no longer responds")
                   .arg(QDir::toNativeSeparators(configDir), looked.join(QStringLiteral(" or ")));
      return Outcome::Failed;
    }
    QThread::msleep(options.afterReset ? options.resetPauseMs : options.reachPauseMs);
  }
  if (!listenInFirstFolder(error)) {
    lock_->unlock();
    return Outcome::Failed;
  }
  socketCheck_.start(options.socketCheckMs);
  return Outcome::Running;
}

bool SingleInstance::listenInFirstFolder(QString* err) {
  // A folder where the channel cannot be made (its path too long for a
  // socket name, say) gives way to the next one the client knows; with none
  // left this client cannot be reached, and says so.
  QStringList failures;
  for (const QString& folder : instanceSocketFolders()) {
    std::string reason;
    if (!platform::makePrivateFolder(QFile::encodeName(folder).toStdString(), &reason)) {
      failures << QString::fromStdString(reason);
      continue;
    }
    socketPath_ = folder + QLatin1Char('/') + serverName_;
    QString listenError;
    if (listen(&listenError)) {
      noteChannel();
      return true;
    }
    failures << QStringLiteral("%1: %2").arg(QDir::toNativeSeparators(socketPath_), listenError);
  }
  *err = QStringLiteral("cannot make the single-instance channel (%1)")
             .arg(failures.join(QStringLiteral("; ")));
  return false;
}

bool SingleInstance::listen(QString* err) {
  QLocalServer::removeServer(socketPath_);
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  if (server_.listen(socketPath_)) return true;
  *err = server_.errorString();
  return false;
}

void SingleInstance::keepSocket() {
  if (QFileInfo::exists(socketPath_)) return;
  // Gone (a cleaner of temporary files took it, or its folder): made again
  // where a second start looks for it. No other client can own this name
  // meanwhile, as this one holds the configuration's lock.
  server_.close();
  QString err;
  if (!listenInFirstFolder(&err)) qWarning("quillbeck-client: %s", qPrintable(err));
}

void SingleInstance::onNewConnection() {
  while (QLocalSocket* socket = server_.nextPendingConnection()) {
    if (!platform::peerIsCurrentUser(static_cast<int>(socket->socketDescriptor()))) {
      socket->abort();
      socket->deleteLater();
      continue;
    }
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
      // One message per connection: the first data that arrives.
      const QString text = QString::fromUtf8(socket->readAll()).trimmed();
      socket->disconnect(this);
      socket->disconnectFromServer();
      socket->deleteLater();
      emit messageReceived(text);
    });
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
  }
}
