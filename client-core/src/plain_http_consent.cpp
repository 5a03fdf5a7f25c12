#include "quillbeck/plain_http_consent.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonObject>
#include <QUrl>
#include <string>

#include "platform/file_lock.h"
#include "quillbeck/config.h"
#include "quillbeck/config_store.h"
#include "quillbeck/install_state.h"

namespace quillbeck {

namespace {

const QString kServers = QStringLiteral("servers");

// The record: {"schema_version": 1, "servers": {"<server>": "yes" | "no"}}.
PlainHttpAnswer parseAnswer(const QJsonValue& value) {
  const QString text = value.toString();
  if (text == QLatin1String("yes")) return PlainHttpAnswer::Yes;
  if (text == QLatin1String("no")) return PlainHttpAnswer::No;
  return PlainHttpAnswer::None;
}

bool isLoopbackHost(const QString& host) {
  if (host.compare(QStringLiteral("localhost"), Qt::CaseInsensitive) == 0) return true;
  const QHostAddress address(host);
  return !address.isNull() && address.isLoopback();
}

}  // namespace

bool needsPlainHttpConsent(const QString& server) {
  const QUrl parsed(server, QUrl::TolerantMode);
  return parsed.scheme() == QStringLiteral("http") && !isLoopbackHost(parsed.host());
}

PlainHttpConsent::PlainHttpConsent(const QString& configFile)
    : path_(QFileInfo(configFile.isEmpty() ? configPath() : configFile).absolutePath() +
            QStringLiteral("/plain-http.json")) {}

PlainHttpAnswer PlainHttpConsent::answer(const QString& server) const {
  const QJsonObject servers = readJsonObjectFile(path_).value(kServers).toObject();
  return parseAnswer(servers.value(normalizedServer(server)));
}

bool PlainHttpConsent::record(const QString& server, PlainHttpAnswer answer, QString* error) const {
  auto fail = [&](const QString& text) {
    if (error) *error = text;
    return false;
  };
  if (!makeOwnerFolder(QFileInfo(path_).absolutePath())) {
    return fail(QStringLiteral("could not write %1").arg(QDir::toNativeSeparators(path_)));
  }
  platform::FileLock lock;
  std::string lockError;
  const QString lockPath = path_ + QStringLiteral(".lock");
  if (!lock.lock(QFile::encodeName(lockPath).toStdString(), lockError)) {
    return fail(QStringLiteral("could not lock %1: %2")
                    .arg(QDir::toNativeSeparators(lockPath), QString::fromStdString(lockError)));
  }
  QJsonObject document = readJsonObjectFile(path_);
  QJsonObject servers = document.value(kServers).toObject();
  const QString key = normalizedServer(server);
  switch (answer) {
    case PlainHttpAnswer::Yes:
      servers[key] = QStringLiteral("yes");
      break;
    case PlainHttpAnswer::No:
      servers[key] = QStringLiteral("no");
      break;
    case PlainHttpAnswer::None:
      servers.remove(key);
      break;
  }
  document[QStringLiteral("schema_version")] = 1;
  document[kServers] = servers;
  if (!writeJsonObjectFile(path_, document)) {
    return fail(QStringLiteral("could not write %1").arg(QDir::toNativeSeparators(path_)));
  }
  return true;
}

bool PlainHttpConsent::allowsToken(const QString& server) const {
  return !needsPlainHttpConsent(server) || answer(server) != PlainHttpAnswer::No;
}

}  // namespace quillbeck
