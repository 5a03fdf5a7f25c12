#include "quillbeck/plain_http_consent.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QUrl>
#include <string>

#include "platform/file_lock.h"
#include "platform/whole_file.h"
#include "quillbeck/config.h"
#include "quillbeck/config_store.h"
#include "quillbeck/install_state.h"
#include "varn/transfer_proxy.h"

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

// The record is a few lines; anything much larger is not one.
constexpr std::size_t kMaxRecordBytes = 1 << 20;

enum class RecordRead { Whole, Missing, Unreadable };

// Reads the record without waiting on whatever has its name. document gets
// a whole record (empty when missing); why says what is wrong with an
// unreadable one.
RecordRead readRecord(const QString& path, QJsonObject* document, QString* why) {
  auto unreadable = [&](const QString& reason) {
    if (why) {
      *why = QStringLiteral("%1 cannot be read: %2").arg(QDir::toNativeSeparators(path), reason);
    }
    return RecordRead::Unreadable;
  };
  std::string bytes;
  std::string error;
  switch (platform::readRegularFile(QFile::encodeName(path).toStdString(), kMaxRecordBytes, &bytes,
                                    &error)) {
    case platform::WholeRead::Missing:
      *document = QJsonObject();
      return RecordRead::Missing;
    case platform::WholeRead::Failed:
      return unreadable(QString::fromLocal8Bit(error.c_str()));
    case platform::WholeRead::Read:
      break;
  }
  QJsonParseError parse{};
  const QJsonDocument json = QJsonDocument::fromJson(QByteArray::fromStdString(bytes), &parse);
  if (parse.error != QJsonParseError::NoError) return unreadable(parse.errorString());
  if (!json.isObject()) return unreadable(QStringLiteral("not a JSON object"));
  const QJsonObject object = json.object();
  if (object.contains(kServers) && !object.value(kServers).isObject()) {
    return unreadable(QStringLiteral("\"servers\" is not an object"));
  }
  // An answer written by hand ("No", true) is no answer that can be read:
  // taken for none, it would let the token go where the person meant No.
  const QJsonObject servers = object.value(kServers).toObject();
  for (auto it = servers.begin(); it != servers.end(); ++it) {
    if (parseAnswer(it.value()) == PlainHttpAnswer::None) {
      return unreadable(
          QStringLiteral("the answer for %1 is neither \"yes\" nor \"no\"").arg(it.key()));
    }
  }
  *document = object;
  return RecordRead::Whole;
}

bool isLoopbackHost(const QString& host) {
  if (host.compare(QStringLiteral("localhost"), Qt::CaseInsensitive) == 0) return true;
  const QHostAddress address(host);
  return !address.isNull() && address.isLoopback();
}

// The machine a token for the address goes to, and how: the scheme, the
// host and the port, each written one way ("HTTP://Host:80/x" and
// "http://host" go to the same place, and so do "http://[::ffff:192.0.2.2]"
// and "http://192.0.2.2"); text that is no such address stands for itself.
QString originOf(const QString& server) {
  const QString origin = serverOrigin(server);
  return origin.isEmpty() ? normalizedServer(server) : origin;
}

// The kept answer for the server. A No kept under any address of the same
// scheme, host and port holds for it too: the token would travel the same
// wire to the same machine. A Yes holds only for the address it was given
// for.
PlainHttpAnswer answerIn(const QJsonObject& servers, const QString& server) {
  const QString origin = originOf(server);
  for (auto it = servers.begin(); it != servers.end(); ++it) {
    if (parseAnswer(it.value()) == PlainHttpAnswer::No && originOf(it.key()) == origin) {
      return PlainHttpAnswer::No;
    }
  }
  // A Yes counts for the address it was kept for, however that was
  // written when it was kept.
  const QString key = normalizedServer(server);
  for (auto it = servers.begin(); it != servers.end(); ++it) {
    if (normalizedServer(it.key()) == key) return parseAnswer(it.value());
  }
  return PlainHttpAnswer::None;
}

}  // namespace

bool needsPlainHttpConsent(const QString& server) {
  const QUrl parsed(normalizedServer(server), QUrl::TolerantMode);
  if (parsed.scheme().toLower() != QStringLiteral("http")) return false;
  return !isLoopbackHost(parsed.host()) || !plainHttpProxy(server).isEmpty();
}

QString plainHttpProxy(const QString& server) {
  const QUrl parsed(normalizedServer(server), QUrl::TolerantMode);
  if (parsed.scheme().toLower() != QStringLiteral("http")) return QString();
  const QString proxy = QString::fromStdString(
      varn::transferProxy(parsed.toString(QUrl::FullyEncoded).toStdString()));
  if (proxy.isEmpty()) return QString();
  // A proxy written without its scheme is an http proxy, as for libcurl.
  const QUrl hop(proxy.contains(QStringLiteral("://")) ? proxy : QStringLiteral("http://") + proxy,
                 QUrl::TolerantMode);
  if (hop.host().isEmpty() || hop.scheme().toLower() == QStringLiteral("https") ||
      isLoopbackHost(hop.host())) {
    return QString();
  }
  // Shown without any user name and password it may hold.
  return hop.adjusted(QUrl::RemoveUserInfo | QUrl::RemovePath).toString();
}

PlainHttpConsent::PlainHttpConsent(const QString& configFile)
    : path_(QFileInfo(configFile.isEmpty() ? configPath() : configFile).absolutePath() +
            QStringLiteral("/plain-http.json")) {}

PlainHttpAnswer PlainHttpConsent::answer(const QString& server) const {
  QJsonObject document;
  if (readRecord(path_, &document, nullptr) == RecordRead::Unreadable) return PlainHttpAnswer::No;
  return answerIn(document.value(kServers).toObject(), server);
}

bool PlainHttpConsent::readable(QString* why) const {
  QJsonObject document;
  return readRecord(path_, &document, why) != RecordRead::Unreadable;
}

bool PlainHttpConsent::record(const QString& server, PlainHttpAnswer answer, QString* error) const {
  auto fail = [&](const QString& text) {
    if (error) *error = text;
    return false;
  };
  if (QString why; !makeOwnerFolder(QFileInfo(path_).absolutePath(), &why)) {
    return fail(QStringLiteral("could not write %1: %2").arg(QDir::toNativeSeparators(path_), why));
  }
  platform::FileLock lock;
  std::string lockError;
  const QString lockPath = path_ + QStringLiteral(".lock");
  if (!lock.lock(QFile::encodeName(lockPath).toStdString(), lockError)) {
    return fail(QStringLiteral("could not lock %1: %2")
                    .arg(QDir::toNativeSeparators(lockPath), QString::fromStdString(lockError)));
  }
  QJsonObject document;
  QString unreadable;
  if (readRecord(path_, &document, &unreadable) == RecordRead::Unreadable) {
    return fail(unreadable + QStringLiteral("; it was left as it is"));
  }
  QJsonObject servers = document.value(kServers).toObject();
  const QString key = normalizedServer(server);
  // A No kept for the same machine under another address would still hold
  // this one back: the answer given now replaces it.
  if (answer != PlainHttpAnswer::No) {
    const QString origin = originOf(server);
    for (auto it = servers.begin(); it != servers.end();) {
      const bool sameMachineNo = it.key() != key && originOf(it.key()) == origin &&
                                 parseAnswer(it.value()) == PlainHttpAnswer::No;
      it = sameMachineNo ? servers.erase(it) : std::next(it);
    }
  }
  // One answer per address, however an earlier one was written.
  for (auto it = servers.begin(); it != servers.end();) {
    it = it.key() != key && normalizedServer(it.key()) == key ? servers.erase(it) : std::next(it);
  }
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
  QString written;
  if (!writeJsonObjectFile(path_, document, &written)) return fail(written);
  return true;
}

bool PlainHttpConsent::allows(const QString& server, const PlainHttpAsker& asker,
                              QString* note) const {
  if (note) note->clear();
  if (!needsPlainHttpConsent(server)) return true;
  auto heldBack = [note](const QString& why) {
    if (note) *note = why;
    return false;
  };
  const QString refused = QStringLiteral("you chose not to send its token over plain http");
  QJsonObject document;
  QString unreadable;
  // The record may hold a No for this server; no answer given now could be
  // kept in it.
  if (readRecord(path_, &document, &unreadable) == RecordRead::Unreadable) {
    return heldBack(unreadable + QStringLiteral(", so no token is sent over plain http"));
  }
  switch (answerIn(document.value(kServers).toObject(), server)) {
    case PlainHttpAnswer::Yes:
      return true;
    case PlainHttpAnswer::No:
      return heldBack(refused);
    case PlainHttpAnswer::None:
      break;
  }
  if (!asker) return true;
  const PlainHttpReply reply = asker(normalizedServer(server));
  switch (reply) {
    case PlainHttpReply::Unasked:
      return true;
    case PlainHttpReply::Pending:
      return heldBack(QStringLiteral("its token waits for your answer about plain http"));
    case PlainHttpReply::Yes:
    case PlainHttpReply::No:
      break;
  }
  const bool yes = reply == PlainHttpReply::Yes;
  QString notKept;
  const bool kept = record(server, yes ? PlainHttpAnswer::Yes : PlainHttpAnswer::No, &notKept);
  if (!yes) return heldBack(refused);
  if (!kept && note) *note = QStringLiteral("your answer was not kept: ") + notKept;
  return true;
}

std::optional<SendableToken> PlainHttpConsent::release(const QString& server, const QString& token,
                                                       const PlainHttpAsker& asker,
                                                       QString* note) const {
  if (note) note->clear();
  const SendableToken released(normalizedServer(server), token);
  if (token.isEmpty()) return released;
  if (!allows(server, asker, note)) return std::nullopt;
  return released;
}

}  // namespace quillbeck
