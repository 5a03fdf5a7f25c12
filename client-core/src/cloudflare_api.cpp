/*
 * Talks to Cloudflare's API to list accounts, create and delete R2 buckets and make tokens limited
 * to one bucket, then hands the finished storage settings to a server. The Cloudflare functions go
 * through callCloudflare, which builds the request, blocks until the answer is there and reports
 * by an ok flag and an optional CloudflareError; the functions around it add the path and body and
 * pick values out of "result". Bucket names, the endpoint and the secret key are worked out
 * locally. The two functions that speak to the server use ApiClient instead. Environment variables
 * can replace the API address and the storage endpoint, and are read anew at each use.
 */
#include "quillbeck/cloudflare_api.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QRandomGenerator>

#include "answer_transfer.h"
#include "quillbeck/plain_http_consent.h"
#include "quillbeck/requests.h"

namespace quillbeck {

namespace {

// Has no trailing slash, because the paths joined to it begin with one.
const QString kDefaultApiBase = QStringLiteral("https://api.cloudflare.com/client/v4");
const QString kR2StorageDomain = QStringLiteral("r2.cloudflarestorage.com");

// An unset variable and one holding only white space both give empty text, which the callers take
// as "use the default".
QString environmentText(const char* name) {
  return QString::fromLocal8Bit(qgetenv(name)).trimmed();
}

QString withoutTrailingSlash(QString text) {
  while (text.endsWith(QLatin1Char('/'))) text.chop(1);
  return text;
}

// The most of an answer that Cloudflare's API is trusted with.
constexpr qint64 kCloudflareAnswerCap = qint64(8) << 20;

// Bytes that are no JSON, or whose top level is not an object, give an empty object. "success"
// then reads as false, so such an answer counts as a failure.
QJsonObject jsonObjectOf(const QByteArray& bytes) {
  return QJsonDocument::fromJson(bytes).object();
}

// Only the account id is encoded here. The rest is appended as it stands, so a caller must encode
// any variable part of it first, as deleteR2Bucket does with the bucket name.
QString accountPath(const QString& accountId, const QString& rest) {
  return QStringLiteral("/accounts/") + pathSegment(accountId) + rest;
}

}  // namespace

QString cloudflareApiBase() {
  const QString base = environmentText(kCloudflareApiEnv);
  return withoutTrailingSlash(base.isEmpty() ? kDefaultApiBase : base);
}

namespace {

// The request for base address + path with the bearer token, JSON content
// type and, when the jurisdiction is not empty, the "cf-r2-jurisdiction"
// header; no redirect is followed, so the token never travels to another
// host. It goes only where a server's token would: never over plain http to
// another machine after the person's No.
AnswerRequest cloudflareRequest(const QString& apiToken, const QString& path,
                                const QString& jurisdiction) {
  // Read once, so that the address the consent is asked for is the same one the request goes to.
  const QString base = cloudflareApiBase();
  const SendableToken token = PlainHttpConsent().release(base, apiToken).value_or(SendableToken());
  AnswerRequest request;
  request.url = QUrl(base + path, QUrl::TolerantMode);
  const QByteArray authorization = token.authorizationFor(request.url);
  // Without authorization text the header is left out altogether, and the request is still built
  // and sent.
  if (!authorization.isEmpty()) request.headers.append("Authorization: " + authorization);
  request.headers.append("Content-Type: application/json");
  if (!jurisdiction.isEmpty())
    request.headers.append("cf-r2-jurisdiction: " + jurisdiction.toUtf8());
  return request;
}

}  // namespace

namespace {

// Fills the error record from an answer that lacks "success".
void cloudflareErrorText(const AnswerResult& reply, const QJsonObject& answer,
                         CloudflareError* error) {
  if (!error) return;
  error->status = reply.status;
  QString message;
  const QJsonArray errors = answer.value(QStringLiteral("errors")).toArray();
  // Only the first entry of the list is reported. A code that is missing or not a number becomes
  // 0, which matches neither of the codes tested below.
  if (!errors.isEmpty()) {
    const QJsonObject first = errors.first().toObject();
    error->code = first.value(QStringLiteral("code")).toInt();
    message = first.value(QStringLiteral("message")).toString();
  }
  // The message falls back in order from Cloudflare's own text to the transfer's error to a fixed
  // sentence, so it never ends up empty.
  if (message.isEmpty()) message = reply.networkError;
  if (message.isEmpty()) message = QStringLiteral("Cloudflare refused the request");
  error->message = message;
  // One sign is enough: a 403 without any error list counts, and so does code 10000 under status
  // 400.
  error->permissionDenied = error->status == 403 || error->code == 9109 || error->code == 10000;
}

}  // namespace

// The JSON member "success" alone decides ok, not the HTTP status. A refused call still returns
// the parsed answer, while a stopped transfer returns an empty object. The error record is written
// only on failure.
QJsonObject callCloudflare(const QString& apiToken, const QString& method, const QString& path,
                           const QJsonObject& body, bool& ok, CloudflareError* error,
                           const QString& jurisdiction, int timeoutMs) {
  ok = false;
  AnswerRequest request = cloudflareRequest(apiToken, path, jurisdiction);
  request.method = method.toLatin1();
  // An empty body object sends none; a POST (and any verb but GET and
  // DELETE) still carries its empty body.
  request.body = body.isEmpty() ? QByteArray() : QJsonDocument(body).toJson(QJsonDocument::Compact);
  request.sendsBody = !request.body.isEmpty() ||
                      (method != QLatin1String("GET") && method != QLatin1String("DELETE"));
  request.capBytes = kCloudflareAnswerCap;
  request.deadlineMs = timeoutMs;
  // Read on this thread: the call blocks, and the transfer itself holds the
  // answer to its cap.
  const AnswerResult reply = runAnswerTransfer(request);
  // Must be tested before the general check below, which reports every other stop as a missed
  // deadline. The shift turns the cap back into MiB: 8 << 20 bytes is shown as 8.
  if (reply.stop == AnswerResult::Stop::TooLarge) {
    if (error) {
      error->message = QStringLiteral("the answer of Cloudflare is larger than %1 MiB")
                           .arg(kCloudflareAnswerCap >> 20);
    }
    return {};
  }
  if (reply.stop != AnswerResult::Stop::None) {
    if (error) {
      // Whole seconds, rounded down: 30000 ms reads as 30, and 1500 ms as 1.
      error->message =
          QStringLiteral("Cloudflare did not answer within %1 seconds").arg(timeoutMs / 1000);
    }
    return {};
  }
  // A failed transfer that was not stopped also comes through here. With an empty body ok stays
  // false, and the message is taken from reply.networkError.
  const QJsonObject answer = jsonObjectOf(reply.body);
  ok = answer.value(QStringLiteral("success")).toBool();
  if (!ok) cloudflareErrorText(reply, answer, error);
  return answer;
}

// A null list still makes the call, which then only tells whether the token can list accounts.
bool listCloudflareAccounts(const QString& apiToken, QList<CloudflareAccount>* accounts,
                            CloudflareError* error, int timeoutMs) {
  bool ok = false;
  const QJsonObject answer = callCloudflare(
      apiToken, QStringLiteral("GET"), QStringLiteral("/accounts"), {}, ok, error, {}, timeoutMs);
  if (!ok) return false;
  if (accounts) {
    // Cleared only after a successful answer, so a failed call leaves the caller's earlier list as
    // it was.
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
    // The buckets sit one level deeper than the accounts do: "result" is an object holding a
    // "buckets" array, not the array itself.
    const QJsonObject result = answer.value(QStringLiteral("result")).toObject();
    for (const QJsonValue& item : result.value(QStringLiteral("buckets")).toArray()) {
      names->append(item.toObject().value(QStringLiteral("name")).toString());
    }
  }
  return true;
}

// The name is sent exactly as given. normalizeBucketName and checkBucketName are not called here,
// so a caller that wants them applied does so first.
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
  // Here the bucket name is part of the path and has to be encoded; in createR2Bucket it travels
  // in the JSON body, which needs no such step.
  callCloudflare(apiToken, QStringLiteral("DELETE"),
                 accountPath(accountId, QStringLiteral("/r2/buckets/") + pathSegment(bucket)), {},
                 ok, error, jurisdiction, timeoutMs);
  return ok;
}

// Finds the ids by the exact names of the groups. A null pointer means that the group is not
// wanted, so its absence is no failure. Both results are written only once every wanted id was
// found, so a failure leaves the caller's strings untouched.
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
  // The HTTP call itself succeeded here, so only the message is set, and status and code keep what
  // the record held.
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
  // Both ids are asked for even when readWrite is false, so a missing write group also stops a
  // read-only token from being made. Nothing has been created at this point.
  if (!findR2PermissionGroups(apiToken, &readGroup, &writeGroup, error, timeoutMs)) return false;
  QJsonArray groups{QJsonObject{{QStringLiteral("id"), readGroup}}};
  // Write access is added to read access and does not replace it.
  if (readWrite) groups.append(QJsonObject{{QStringLiteral("id"), writeGroup}});
  // Names the one bucket that the token may reach. For account "abc" and bucket "builds" the text
  // ends in "abc_default_builds", and with jurisdiction "eu" in "abc_eu_builds". An empty
  // jurisdiction has to be spelled "default" here, while the request header and the endpoint leave
  // it out.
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
  // Cloudflare shows a token's value only in the answer that creates it, so it has to be taken
  // now.
  if (tokenValue) *tokenValue = result.value(QStringLiteral("value")).toString();
  // Only the outputs the caller asked for are checked. False at this point does not mean that no
  // token exists.
  if ((tokenId && tokenId->isEmpty()) || (tokenValue && tokenValue->isEmpty())) {
    if (error) error->message = QStringLiteral("Cloudflare created a token without an id or value");
    return false;
  }
  return true;
}

// Takes the id of the token to delete, not its value; apiToken is the one that authorizes the
// call.
bool deleteCloudflareToken(const QString& apiToken, const QString& tokenId, CloudflareError* error,
                           int timeoutMs) {
  bool ok = false;
  callCloudflare(apiToken, QStringLiteral("DELETE"),
                 QStringLiteral("/user/tokens/") + pathSegment(tokenId), {}, ok, error, {},
                 timeoutMs);
  return ok;
}

// Trims and lowers only: " My-Builds " becomes "my-builds", but an inner space or underscore stays
// and is left for checkBucketName to refuse.
QString normalizeBucketName(const QString& name) { return name.trimmed().toLower(); }

// Returns an empty string for a valid name, otherwise a sentence to show. It does not normalize,
// so "Builds" is refused for its "B".
QString checkBucketName(const QString& name) {
  if (name.size() < 3 || name.size() > 63) {
    return QStringLiteral("A bucket name is between 3 and 63 characters long.");
  }
  if (name.startsWith(QLatin1Char('-')) || name.endsWith(QLatin1Char('-'))) {
    return QStringLiteral("A bucket name cannot start or end with a hyphen.");
  }
  for (const QChar c : name) {
    // Explicit ASCII ranges, because QChar's own letter tests would also accept letters such as
    // "é".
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
  // Keeps 24 bits, which fill exactly six hex digits; smaller numbers are padded, so 0x2a gives
  // "00002a". The whole name has 23 characters and passes checkBucketName. Whether a bucket of
  // that name already exists is not looked up.
  const quint64 low = QRandomGenerator::global()->generate64() & 0xFFFFFFu;
  return QStringLiteral("quillbeck-builds-%1").arg(low, 6, 16, QLatin1Char('0'));
}

// The override wins over both arguments. Otherwise account "abc" gives a host beginning "abc.",
// and with jurisdiction "eu" one beginning "abc.eu.". The bucket is not part of the result.
QString r2Endpoint(const QString& accountId, const QString& jurisdiction) {
  const QString override = environmentText(kR2EndpointEnv);
  if (!override.isEmpty()) return withoutTrailingSlash(override);
  QString host = accountId + QLatin1Char('.');
  if (!jurisdiction.isEmpty()) host += jurisdiction + QLatin1Char('.');
  return QStringLiteral("https://") + host + kR2StorageDomain;
}

// R2 defines the S3 secret of an API token as the SHA-256 of its value in lower-case hex, 64
// characters. The value must be passed unchanged, since a single stray space gives a different
// key.
QString r2SecretKey(const QString& tokenValue) {
  return QString::fromLatin1(
      QCryptographicHash::hash(tokenValue.toUtf8(), QCryptographicHash::Sha256).toHex());
}

// The text contains the secret key in the clear, so its holder must guard it like the key itself.
// It uses the ci pair of keys from the result, whereas putServerStorage is given its pair by the
// caller.
QString r2EnvFileText(const R2SetupResult& result) {
  return QStringLiteral(
             "VARN_S3_ENDPOINT=%1\nVARN_S3_REGION=%2\nVARN_S3_BUCKET=%3\nVARN_S3_KEY=%4\n"
             "VARN_S3_SECRET=%5\n")
      .arg(result.endpoint, result.region, result.bucket, result.ciAccessKey, result.ciSecretKey);
}

// Every failure, a timeout included, comes back as an empty object, so a caller cannot tell it
// from an empty answer.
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
  // Both flags are reset first, so that variables reused from an earlier attempt do not carry its
  // outcome over.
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
  // Three cases: no version sets no condition on the save, a version with text goes into ifMatch,
  // and an empty version sets ifAbsent as well.
  if (options.storageVersion) {
    save.ifMatch = *options.storageVersion;
    save.ifAbsent = options.storageVersion->isEmpty();
  }
  const ApiAnswer answer =
      ApiClient(network, bounds).call(options.serverUrl, options.serverToken, save, QString());
  // Kept apart from a refusal because the outcome is unknown: the server may have stored the
  // settings although its answer did not arrive in time.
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
    // Only status 400 raises this flag; other refusals are told by the error text alone.
    if (answer.status == 400 && badRequest) *badRequest = true;
    // The server's own explanation comes first, and the network error stands in when it gave none.
    QString why = answer.json.value(QStringLiteral("error")).toString();
    if (why.isEmpty()) why = answer.networkError;
    if (error) {
      *error = QStringLiteral("%1 refused the storage settings: %2").arg(options.serverUrl, why);
    }
  }
  return answer.ok;
}

}  // namespace quillbeck
