// The small blocking client of Cloudflare's REST API (version 4) that
// provisions R2 object storage for a server's Varn builds: accounts, R2
// buckets, permission groups and API tokens limited to one bucket; the pure
// functions around it (bucket names, the R2 S3 endpoint, the secret-key
// derivation, the CI environment text); and the two blocking calls to the own
// server that the set-up run makes.
//
// Every call blocks its caller: it makes its own network manager, sends one
// request and waits in a local event loop under a single-shot timer
// (R2Timing: Cloudflare 30 s, own-server GET 15 s, own-server PUT 60 s). Calls
// may run on any thread that can run an event loop; they share no state.
#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

#include "quillbeck/api_client.h"


namespace quillbeck {

// Overrides the Cloudflare API base address (scheme, host, port and path,
// default "https://api.cloudflare.com/client/v4").
inline constexpr char kCloudflareApiEnv[] = "QUILLBECK_CLOUDFLARE_API";
// Overrides the whole derived R2 S3 endpoint (scheme, host and port), for
// tests and private deployments.
inline constexpr char kR2EndpointEnv[] = "QUILLBECK_R2_ENDPOINT";

inline constexpr int kCloudflareTimeoutMs = 30000;
inline constexpr int kServerGetTimeoutMs = 15000;
inline constexpr int kServerPutTimeoutMs = 60000;

// How long the set-up's calls and its waits may take. Tests set them short.
struct R2Timing {
  int cloudflareMs = kCloudflareTimeoutMs;  // one Cloudflare call
  int serverGetMs = kServerGetTimeoutMs;    // one GET on the own server
  int serverPutMs = kServerPutTimeoutMs;    // the save of the credential
  int activationWaitMs = 30000;  // a fresh credential that is refused is retried this long
  int activationRetryMs = 2000;  // with this pause between the tries
};

inline constexpr char kR2ReadGroupName[] = "Workers R2 Storage Bucket Item Read";
inline constexpr char kR2WriteGroupName[] = "Workers R2 Storage Bucket Item Write";

// A failed Cloudflare call. The caller starts with an empty record.
struct CloudflareError {
  int status = 0;  // HTTP status of the failed answer, 0 when none came
  int code = 0;    // "code" of the first element of "errors"; kept when it is empty
  QString message;
  bool permissionDenied = false;  // status 403 or code 9109 or 10000
};

struct CloudflareAccount {
  QString id;
  QString name;
};

// What the caller of the R2 set-up supplies.
struct R2SetupOptions {
  QString apiToken;           // the Cloudflare API token: only ever a bearer credential
  QString accountId;          // empty: the one account that the token sees
  QString bucket;             // wished name as typed; empty: a suggested one
  QString jurisdiction;       // "eu", "us" or empty for none
  bool singleToken = false;   // one API token for the server and CI
  bool serverWrite = false;   // the server's credential must be able to write
  QString serverUrl;          // base address of the own quillbeckd
  SendableToken serverToken;  // an admin's bearer token on it, as released for it
  // The server's storage settings as the caller read them: unset, the
  // credential is saved whatever is stored; else only over that version
  // ("etag"), or, when empty, only while the server has none.
  std::optional<QString> storageVersion;
  R2Timing timing;
};

// What the set-up reports. The server's own secret key is never kept here.
struct R2SetupResult {
  QString accountId;
  QString accountName;  // when the run looked the account up
  QString bucket;
  QString endpoint;
  QString region = QStringLiteral("auto");
  QString jurisdiction;
  QString serverKeyId;  // the server token's id = its S3 access key id
  QString ciTokenId;
  QString ciAccessKey;
  QString ciSecretKey;  // 64 lowercase hex characters
  bool singleToken = false;
  bool serverWrite = false;
  QString leftovers;  // what a failed run could not undo, joined with ", "
  bool permissionDenied = false;
};

// The API base address: the override of kCloudflareApiEnv when set, else the
// public one; without a trailing "/".
QString cloudflareApiBase();

// One Cloudflare call. Method "GET", "POST", "DELETE" or another verb; an
// empty body object sends no body. Returns the answer's JSON object (empty
// when it is not one), also on failure; ok is the answer's "success". Without
// an answer within timeoutMs: "Cloudflare did not answer within <n> seconds".
QJsonObject callCloudflare(const QString& apiToken, const QString& method, const QString& path,
                           const QJsonObject& body, bool& ok, CloudflareError* error,
                           const QString& jurisdiction = {}, int timeoutMs = kCloudflareTimeoutMs);

// The calls below wait timeoutMs for Cloudflare's answer (callCloudflare).
bool listCloudflareAccounts(const QString& apiToken, QList<CloudflareAccount>* accounts,
                            CloudflareError* error, int timeoutMs = kCloudflareTimeoutMs);
bool listR2Buckets(const QString& apiToken, const QString& accountId, QStringList* names,
                   CloudflareError* error, const QString& jurisdiction = {},
                   int timeoutMs = kCloudflareTimeoutMs);
bool createR2Bucket(const QString& apiToken, const QString& accountId, const QString& bucket,
                    const QString& jurisdiction, CloudflareError* error,
                    int timeoutMs = kCloudflareTimeoutMs);
bool deleteR2Bucket(const QString& apiToken, const QString& accountId, const QString& bucket,
                    CloudflareError* error, const QString& jurisdiction = {},
                    int timeoutMs = kCloudflareTimeoutMs);
bool findR2PermissionGroups(const QString& apiToken, QString* readGroupId, QString* writeGroupId,
                            CloudflareError* error, int timeoutMs = kCloudflareTimeoutMs);
// A token limited to one bucket: read, or read+write. The token's value is
// handed out once and never kept here.
bool createR2Token(const QString& apiToken, const QString& accountId, const QString& tokenName,
                   const QString& bucket, const QString& jurisdiction, bool readWrite,
                   QString* tokenId, QString* tokenValue, CloudflareError* error,
                   int timeoutMs = kCloudflareTimeoutMs);
bool deleteCloudflareToken(const QString& apiToken, const QString& tokenId, CloudflareError* error,
                           int timeoutMs = kCloudflareTimeoutMs);

// Trimmed and lower-cased.
QString normalizeBucketName(const QString& name);
// Empty when the (already normalised) name is valid, else the rule it breaks.
QString checkBucketName(const QString& name);
// "quillbeck-builds-" and six lowercase hex digits.
QString randomBucketName();
// "https://<account>.[<jurisdiction>.]r2.cloudflarestorage.com", or the
// override of kR2EndpointEnv when set.
QString r2Endpoint(const QString& accountId, const QString& jurisdiction);
// The S3 secret access key of an R2 token: hex SHA-256 of the token value.
QString r2SecretKey(const QString& tokenValue);
// The five VARN_S3_ lines of the CI credential.
QString r2EnvFileText(const R2SetupResult& result);

// A request of the own server's API (see api_client.h): the answer's JSON
// object, or an empty one after an error status, a network error or the
// options' serverGetMs.
QJsonObject getServerJson(const R2SetupOptions& options, const ApiRequest& request);
// PUT of the storage settings with the result's endpoint, region and bucket
// and the given credential. False with "<server> refused the storage
// settings: <why>" (and badRequest for HTTP 400) or "<server> did not answer
// within a minute" (the options' serverPutMs: "within <n> seconds" when it is
// not a minute); timedOut (may be null) tells the last case apart.
bool putServerStorage(const R2SetupOptions& options, const R2SetupResult& result,
                      const QString& accessKey, const QString& secretKey, QString* error,
                      bool* badRequest, bool* timedOut = nullptr);

}  // namespace quillbeck
