#include "quillbeck/cloudflare_api.h"

#include <QCryptographicHash>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRandomGenerator>
#include <QTimer>
#include <functional>

#include "quillbeck/plain_http_consent.h"
#include "quillbeck/requests.h"

namespace quillbeck {

namespace {

const QString kDefaultApiBase = QStringLiteral("https://api.cloudflare.com/client/v4");
const QString kR2StorageDomain = QStringLiteral("r2.cloudflarestorage.com");

QString environmentText(const char* name) {
  return QString::fromLocal8Bit(qgetenv(name)).trimmed();
}

QString withoutTrailingSlash(QString text) {
  while (text.endsWith(QLatin1Char('/'))) text.chop(1);
  return text;
}

// The most of an answer that Cloudflare's API is trusted with.
constexpr qint64 kCloudflareAnswerCap = qint64(8) << 20;
// What a reply keeps of an answer before it is taken below.
constexpr qint64 kReplyBufferBytes = 256 << 10;

// Sends one request on the manager and waits in a local event loop until the
// reply finishes, the time is up (timedOut set) or more than the cap has
// arrived (tooLarge set); the answer's bytes are taken as they arrive, so a
// body that never ends costs no more than the cap. The reply stays owned by
// the manager.
QNetworkReply* waitForReply(const std::function<QNetworkReply*()>& send, int timeoutMs,
                            QByteArray* body, bool* timedOut, bool* tooLarge) {
  *timedOut = false;
  *tooLarge = false;
  QNetworkReply* reply = send();
  reply->setReadBufferSize(kReplyBufferBytes);
  // A request with a body starts its transfer from the event loop, which does
  // not learn a bound given before it began: it is given again at the start.
  QMetaObject::invokeMethod(
      reply, [reply] { reply->setReadBufferSize(kReplyBufferBytes); }, Qt::QueuedConnection);
  auto take = [reply, body, tooLarge] {
    if (*tooLarge) return false;
    if (!reply->isOpen()) return true;  // aborted: nothing is left to read
    *body += reply->read(kCloudflareAnswerCap + 1 - body->size());
    if (body->size() <= kCloudflareAnswerCap) return true;
    *tooLarge = true;
    body->clear();
    return false;
  };
  if (reply->isFinished()) {
    take();
    return reply;
  }
  QEventLoop loop;
  QTimer timer;
  timer.setSingleShot(true);
  // A coarse timer may fire up to 5% early; the limits are meant exactly.
  timer.setTimerType(Qt::PreciseTimer);
  QObject::connect(reply, &QNetworkReply::readyRead, &loop, [&] {
    if (take()) return;
    reply->abort();
    loop.quit();
  });
  QObject::connect(reply, &QNetworkReply::finished, &loop, [&] {
    take();
    loop.quit();
  });
  QObject::connect(&timer, &QTimer::timeout, &loop, [&] {
    *timedOut = true;
    reply->abort();
    loop.quit();
  });
  timer.start(timeoutMs);
  loop.exec();
  return reply;
}

QJsonObject jsonObjectOf(const QByteArray& bytes) {
  return QJsonDocument::fromJson(bytes).object();
}

QString accountPath(const QString& accountId, const QString& rest) {
  return QStringLiteral("/accounts/") + pathSegment(accountId) + rest;
}

}  // namespace

QString cloudflareApiBase() {
  const QString base = environmentText(kCloudflareApiEnv);
  return withoutTrailingSlash(base.isEmpty() ? kDefaultApiBase : base);
}

QNetworkRequest cloudflareRequest(const QString& apiToken, const QString& path,
                                  const QString& jurisdiction) {
  // The bearer header, and redirects only within the API's own origin so that
  // the token never travels to another host; the call's timer bounds it.
  // It goes only where a server's token would: never over plain http to
  // another machine after the person's No.
  const QString base = cloudflareApiBase();
  const SendableToken token = PlainHttpConsent().release(base, apiToken).value_or(SendableToken());
  QNetworkRequest request = authorizedRequest(QUrl(base + path, QUrl::TolerantMode), token, 0);
  request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
  if (!jurisdiction.isEmpty()) {
    request.setRawHeader(QByteArrayLiteral("cf-r2-jurisdiction"), jurisdiction.toUtf8());
  }
  return request;
}

void cloudflareErrorText(QNetworkReply* reply, const QJsonObject& answer, CloudflareError* error) {
  if (!error) return;
  error->status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  QString message;
  const QJsonArray errors = answer.value(QStringLiteral("errors")).toArray();
  if (!errors.isEmpty()) {
    const QJsonObject first = errors.first().toObject();
    error->code = first.value(QStringLiteral("code")).toInt();
    message = first.value(QStringLiteral("message")).toString();
  }
  if (message.isEmpty() && reply->error() != QNetworkReply::NoError) {
    message = reply->errorString();
  }
  if (message.isEmpty()) message = QStringLiteral("Cloudflare refused the request");
  error->message = message;
  error->permissionDenied = error->status == 403 || error->code == 9109 || error->code == 10000;
}

QJsonObject callCloudflare(const QString& apiToken, const QString& method, const QString& path,
                           const QJsonObject& body, bool& ok, CloudflareError* error,
                           const QString& jurisdiction, int timeoutMs) {
  ok = false;
  QNetworkAccessManager network;
  const QNetworkRequest request = cloudflareRequest(apiToken, path, jurisdiction);
  const QByteArray data =
      body.isEmpty() ? QByteArray() : QJsonDocument(body).toJson(QJsonDocument::Compact);
  bool timedOut = false;
  bool tooLarge = false;
  QByteArray answerBytes;
  QNetworkReply* reply = waitForReply(
      [&]() -> QNetworkReply* {
        if (method == QLatin1String("GET")) return network.get(request);
        if (method == QLatin1String("POST")) return network.post(request, data);
        if (method == QLatin1String("DELETE") && data.isEmpty()) {
          return network.deleteResource(request);
        }
        return network.sendCustomRequest(request, method.toLatin1(), data);
      },
      timeoutMs, &answerBytes, &timedOut, &tooLarge);
  const QJsonObject answer = timedOut || tooLarge ? QJsonObject() : jsonObjectOf(answerBytes);
  if (tooLarge) {
    if (error) {
      error->message = QStringLiteral("the answer of Cloudflare is larger than %1 MiB")
                           .arg(kCloudflareAnswerCap >> 20);
    }
  } else if (timedOut) {
    if (error) {
      error->message =
          QStringLiteral("Cloudflare did not answer within %1 seconds").arg(timeoutMs / 1000);
    }
  } else {
    ok = answer.value(QStringLiteral("success")).toBool();
    if (!ok) cloudflareErrorText(reply, answer, error);
  }
  reply->deleteLater();
  return answer;
}

bool listCloudflareAccounts(const QString& apiToken, QList<CloudflareAccount>* accounts,
                            CloudflareError* error, int timeoutMs) {
  bool ok = false;
  const QJsonObject answer = callCloudflare(
      apiToken, QStringLiteral("GET"), QStringLiteral("/accounts"), {}, ok, error, {}, timeoutMs);
  if (!ok) return false;
  if (accounts) {
    accounts->clear();
    for (const QJsonValue& item : answer.value(QStringLiteral("result")).toArray()) {
      const QJsonObject account = item.toObject();
      accounts->append({account.value(QStringLiteral("id")).toString(),
                        account.value(QStringLiteral("name")).toString()});
    }
  }
  return true;
}

bool listR2Buckets(const QString& apiToken, const QString& accountId, QStringList* names,
                   CloudflareError* error, const QString& jurisdiction, int timeoutMs) {
  bool ok = false;
  const QJsonObject answer = callCloudflare(apiToken, QStringLiteral("GET"),
                                            accountPath(accountId, QStringLiteral("/r2/buckets")),
                                            {}, ok, error, jurisdiction, timeoutMs);
  if (!ok) return false;
  if (names) {
    names->clear();
    const QJsonObject result = answer.value(QStringLiteral("result")).toObject();
    for (const QJsonValue& item : result.value(QStringLiteral("buckets")).toArray()) {
      names->append(item.toObject().value(QStringLiteral("name")).toString());
    }
  }
  return true;
}

bool createR2Bucket(const QString& apiToken, const QString& accountId, const QString& bucket,
                    const QString& jurisdiction, CloudflareError* error, int timeoutMs) {
  bool ok = false;
  callCloudflare(apiToken, QStringLiteral("POST"),
                 accountPath(accountId, QStringLiteral("/r2/buckets")),
                 QJsonObject{{QStringLiteral("name"), bucket}}, ok, error, jurisdiction, timeoutMs);
  return ok;
}

bool deleteR2Bucket(const QString& apiToken, const QString& accountId, const QString& bucket,
                    CloudflareError* error, const QString& jurisdiction, int timeoutMs) {
  bool ok = false;
  callCloudflare(apiToken, QStringLiteral("DELETE"),
                 accountPath(accountId, QStringLiteral("/r2/buckets/") + pathSegment(bucket)), {},
                 ok, error, jurisdiction, timeoutMs);
  return ok;
}

bool findR2PermissionGroups(const QString& apiToken, QString* readGroupId, QString* writeGroupId,
                            CloudflareError* error, int timeoutMs) {
  bool ok = false;
  const QJsonObject answer = callCloudflare(apiToken, QStringLiteral("GET"),
                                            QStringLiteral("/user/tokens/permission_groups"), {},
                                            ok, error, {}, timeoutMs);
  if (!ok) return false;
  QString readId;
  QString writeId;
  for (const QJsonValue& item : answer.value(QStringLiteral("result")).toArray()) {
    const QJsonObject group = item.toObject();
    const QString name = group.value(QStringLiteral("name")).toString();
    if (name == QLatin1String(kR2ReadGroupName) && readGroupId) {
      readId = group.value(QStringLiteral("id")).toString();
    } else if (name == QLatin1String(kR2WriteGroupName) && writeGroupId) {
      writeId = group.value(QStringLiteral("id")).toString();
    }
  }
  if ((readGroupId && readId.isEmpty()) || (writeGroupId && writeId.isEmpty())) {
    if (error) {
      error->message = QStringLiteral(
          "Cloudflare did not list the R2 object permission groups this account needs "
          "(Workers R2 Storage Bucket Item Read/Write)");
    }
    return false;
  }
  if (readGroupId) *readGroupId = readId;
  if (writeGroupId) *writeGroupId = writeId;
  return true;
}

bool createR2Token(const QString& apiToken, const QString& accountId, const QString& tokenName,
                   const QString& bucket, const QString& jurisdiction, bool readWrite,
                   QString* tokenId, QString* tokenValue, CloudflareError* error, int timeoutMs) {
  QString readGroup;
  QString writeGroup;
  if (!findR2PermissionGroups(apiToken, &readGroup, &writeGroup, error, timeoutMs)) return false;
  QJsonArray groups{QJsonObject{{QStringLiteral("id"), readGroup}}};
  if (readWrite) groups.append(QJsonObject{{QStringLiteral("id"), writeGroup}});
  const QString resource =
      QStringLiteral("com.cloudflare.edge.r2.bucket.%1_%2_%3")
          .arg(accountId, jurisdiction.isEmpty() ? QStringLiteral("default") : jurisdiction,
               bucket);
  const QJsonObject policy{
      {QStringLiteral("effect"), QStringLiteral("allow")},
      {QStringLiteral("resources"), QJsonObject{{resource, QStringLiteral("*")}}},
      {QStringLiteral("permission_groups"), groups}};
  const QJsonObject body{{QStringLiteral("name"), tokenName},
                         {QStringLiteral("policies"), QJsonArray{policy}}};
  bool ok = false;
  const QJsonObject answer =
      callCloudflare(apiToken, QStringLiteral("POST"), QStringLiteral("/user/tokens"), body, ok,
                     error, {}, timeoutMs);
  if (!ok) return false;
  const QJsonObject result = answer.value(QStringLiteral("result")).toObject();
  // The id is handed out even when the value is missing, so that the caller
  // can still delete the token.
  if (tokenId) *tokenId = result.value(QStringLiteral("id")).toString();
  if (tokenValue) *tokenValue = result.value(QStringLiteral("value")).toString();
  if ((tokenId && tokenId->isEmpty()) || (tokenValue && tokenValue->isEmpty())) {
    if (error) error->message = QStringLiteral("Cloudflare created a token without an id or value");
    return false;
  }
  return true;
}

bool deleteCloudflareToken(const QString& apiToken, const QString& tokenId, CloudflareError* error,
                           int timeoutMs) {
  bool ok = false;
  callCloudflare(apiToken, QStringLiteral("DELETE"),
                 QStringLiteral("/user/tokens/") + pathSegment(tokenId), {}, ok, error, {},
                 timeoutMs);
  return ok;
}

QString normalizeBucketName(const QString& name) { return name.trimmed().toLower(); }

QString checkBucketName(const QString& name) {
  if (name.size() < 3 || name.size() > 63) {
    return QStringLiteral("A bucket name is between 3 and 63 characters long.");
  }
  if (name.startsWith(QLatin1Char('-')) || name.endsWith(QLatin1Char('-'))) {
    return QStringLiteral("A bucket name cannot start or end with a hyphen.");
  }
  for (const QChar c : name) {
    const bool allowed = (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
                         (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('-');
    if (!allowed) {
      return QStringLiteral(
                 "A bucket name uses only lowercase letters, numbers and hyphens - '%1' is not "
                 "allowed.")
          .arg(c);
    }
  }
  return {};
}

QString randomBucketName() {
  const quint64 low = QRandomGenerator::global()->generate64() & 0xFFFFFFu;
  return QStringLiteral("quillbeck-builds-%1").arg(low, 6, 16, QLatin1Char('0'));
}

QString r2Endpoint(const QString& accountId, const QString& jurisdiction) {
  const QString override = environmentText(kR2EndpointEnv);
  if (!override.isEmpty()) return withoutTrailingSlash(override);
  QString host = accountId + QLatin1Char('.');
  if (!jurisdiction.isEmpty()) host += jurisdiction + QLatin1Char('.');
  return QStringLiteral("https://") + host + kR2StorageDomain;
}

QString r2SecretKey(const QString& tokenValue) {
  return QString::fromLatin1(
      QCryptographicHash::hash(tokenValue.toUtf8(), QCryptographicHash::Sha256).toHex());
}

QString r2EnvFileText(const R2SetupResult& result) {
  return QStringLiteral(
             "VARN_S3_ENDPOINT=%1\nVARN_S3_REGION=%2\nVARN_S3_BUCKET=%3\nVARN_S3_KEY=%4\n"
             "VARN_S3_SECRET=%5\n")
      .arg(result.endpoint, result.region, result.bucket, result.ciAccessKey, result.ciSecretKey);
}

QJsonObject getServerJson(const R2SetupOptions& options, const ApiRequest& request) {
  QNetworkAccessManager network;
  ApiOptions bounds;
  bounds.deadlineMs = options.timing.serverGetMs;
  const ApiAnswer answer =
      ApiClient(network, bounds).call(options.serverUrl, options.serverToken, request, QString());
  return answer.ok ? answer.json : QJsonObject();
}

bool putServerStorage(const R2SetupOptions& options, const R2SetupResult& result,
                      const QString& accessKey, const QString& secretKey, QString* error,
                      bool* badRequest, bool* timedOut) {
  if (badRequest) *badRequest = false;
  if (timedOut) *timedOut = false;
  const QJsonObject body{{QStringLiteral("endpoint"), result.endpoint},
                         {QStringLiteral("region"), result.region},
                         {QStringLiteral("bucket"), result.bucket},
                         {QStringLiteral("access_key"), accessKey},
                         {QStringLiteral("secret_key"), secretKey}};
  QNetworkAccessManager network;
  ApiOptions bounds;
  bounds.deadlineMs = options.timing.serverPutMs;
  ApiRequest save = api::saveStorage(body);
  if (options.storageVersion) {
    save.ifMatch = *options.storageVersion;
    save.ifAbsent = options.storageVersion->isEmpty();
  }
  const ApiAnswer answer =
      ApiClient(network, bounds).call(options.serverUrl, options.serverToken, save, QString());
  if (answer.timedOut) {
    if (timedOut) *timedOut = true;
    const int ms = options.timing.serverPutMs;
    if (error) {
      *error =
          QStringLiteral("%1 did not answer within %2")
              .arg(options.serverUrl, ms == 60000 ? QStringLiteral("a minute")
                                                  : QStringLiteral("%1 seconds").arg(ms / 1000));
    }
  } else if (!answer.ok) {
    if (answer.status == 400 && badRequest) *badRequest = true;
    QString why = answer.json.value(QStringLiteral("error")).toString();
    if (why.isEmpty()) why = answer.networkError;
    if (error) {
      *error = QStringLiteral("%1 refused the storage settings: %2").arg(options.serverUrl, why);
    }
  }
  return answer.ok;
}

}  // namespace quillbeck
