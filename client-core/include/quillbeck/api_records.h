// The server's answers as records: one small struct per answer shape that the
// clients read, with the members named as the server names them, and one
// parse function per record.
//
// Every parse function has the form
//   bool parseAnswer(const QJsonObject& answer, <Record>& record, QString& error)
// and fills record from the answer. A member the answer leaves out (or sends
// as null) keeps the record's default; a member of the wrong type, and a list
// answer without its list, is an error that names the member. Records whose
// answer a caller may show as it came keep the object as read in `json`.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

#include "quillbeck/api_client.h"

namespace quillbeck {

// {"error": "..."}: what a failed request answers.
struct ErrorRecord {
  QString error;
};

// GET /api/version.
struct VersionRecord {
  QString name;
  QString version;
  int schemaVersion = 0;
};

// GET /api/me: who the token belongs to and what it receives.
struct MeRecord {
  QString name;
  QString role;
  QStringList groups;
  QStringList channels;  // own follows first, then the groups' channels
  QJsonObject json;
};

// One of a channel's launch targets.
struct LaunchTargetRecord {
  QString label;
  QString exe;
  QString args;
  bool primary = false;
  QJsonObject json;  // the target as sent (members this record does not know)
};

// A channel: the stored pointer (GET /api/channels/<channel>, create,
// promote, public, launch) or one entry of the channel list.
struct ChannelRecord {
  QString channel;  // only in the list
  QString engine;   // as sent; the pointer leaves it out for "wendle"
  QString build;    // empty while the channel has none
  QString createdAt;
  QString promotedAt;
  bool isPublic = false;          // "public"
  bool hasLaunchTargets = false;  // "launch_targets" was sent
  QList<LaunchTargetRecord> launchTargets;
  // Only in the list, and only when the current build's manifest was read.
  std::optional<qint64> fileCount;
  std::optional<qint64> totalSize;
  QString buildCreatedAt;
  QString etag;  // the record's version, sent back to change it
  QJsonObject json;
};

// GET /api/channels.
struct ChannelListRecord {
  QList<ChannelRecord> channels;
  QJsonObject json;
};

// DELETE /api/channels/<channel>.
struct ChannelDeletedRecord {
  QString deleted;
  qint64 unassignedFromGroups = 0;  // groups that had the channel
  qint64 unfollowedByUsers = 0;     // users that followed it
};

// One file of a build.
struct BuildFileRecord {
  QString path;
  qint64 size = 0;
};

// A build: its manifest (GET /api/builds/<id>, finalize) or one entry of the
// build list (no files there).
struct BuildRecord {
  QString build;
  QString createdAt;
  qint64 fileCount = 0;
  qint64 totalSize = 0;
  bool disabled = false;
  QStringList channels;  // the channels pointing at it
  QList<BuildFileRecord> files;
  QJsonObject json;
};

// GET /api/builds.
struct BuildListRecord {
  QList<BuildRecord> builds;
  QJsonObject json;
};

// PUT /api/builds/<id>/files: what the server stored.
struct UploadReceiptRecord {
  QString build;
  QString path;
  qint64 size = 0;
};

// POST /api/builds/<id>/disabled.
struct BuildDisabledRecord {
  QString build;
  bool disabled = false;
};

// A user: one entry of the user list or the stored user a change answers.
struct UserRecord {
  QString name;
  QString role;
  QStringList groups;
  QStringList channels;  // a publisher's allow-list
  QStringList follows;   // channels followed directly
  bool disabled = false;
  bool service = false;
  bool sso = false;
  bool recovery = false;  // the recovery account, only in the list
  QString displayName;
  QString email;
  QString createdAt;
  QString etag;  // the record's version, sent back to change it
  QJsonObject json;
};

// GET /api/users.
struct UserListRecord {
  QList<UserRecord> users;
  QJsonObject json;
};

// DELETE /api/users/<name>.
struct UserDeletedRecord {
  QString deleted;
  qint64 tokensRemoved = 0;
};

// POST /api/users/<name>/tokens: a service account's new token, shown once.
struct TokenCreatedRecord {
  QString user;
  QString name;
  QString token;
};

// A token handed to this client: an invite redeemed, a browser sign-in's
// handoff, a server claimed.
struct TokenGrantRecord {
  QString token;
  QString tokenName;
  QString user;
  QString role;
  QStringList groups;
  QStringList channels;  // the channels the user receives
  QJsonObject json;
};

// A group: one entry of the group list or the stored group.
struct GroupRecord {
  QString name;
  QStringList channels;
  QStringList members;  // only in the list
  bool ssoManaged = false;
  QString createdAt;
  QString etag;  // the record's version (in the list), sent back to delete it
  QJsonObject json;
};

// GET /api/groups.
struct GroupListRecord {
  QList<GroupRecord> groups;
  QJsonObject json;
};

// DELETE /api/groups/<name>.
struct GroupDeletedRecord {
  QString deleted;
  qint64 removedFromUsers = 0;  // users that were in the group
};

// One entry of the invite list.
struct InviteRecord {
  QString id;
  QString user;
  QStringList groups;
  QString createdAt;
  QString expiresAt;
  bool expired = false;
  QString email;
  QString displayName;
  // Whether it makes a new user (false: it opens the existing user it was
  // made for); unset when the server does not say.
  std::optional<bool> newUser;
  QString userRole;  // that existing user's role, while it holds the name
  // The name belongs to a user the invite does not open: it cannot be
  // redeemed.
  bool nameTaken = false;
  QJsonObject json;
};

// GET /api/invites.
struct InviteListRecord {
  QList<InviteRecord> invites;
  QJsonObject json;
};

// POST /api/invites and an approved access request: the new invite with its
// secret code, shown once.
struct InviteCreatedRecord {
  QString id;
  QString code;
  QString user;
  QStringList groups;
  QString expiresAt;
  QString email;                // the requester's address, when an access request was approved
  std::optional<bool> newUser;  // as InviteRecord's
  QString userRole;
  QJsonObject json;
};

// What an invite opens, in words: "a new user 'sam'", or "the existing user
// 'sam' (admin)" (without the role when the user no longer holds the name);
// "'sam'" when the server does not say.
QString inviteOpensText(const QString& user, const std::optional<bool>& newUser,
                        const QString& role);

// One access request waiting for an admin.
struct AccessRequestRecord {
  QString id;
  QString name;  // the user name asked for
  QString email;
  QString message;
  QString createdAt;
  bool userExists = false;
  QJsonObject json;
};

// GET /api/access-requests.
struct AccessRequestListRecord {
  QList<AccessRequestRecord> requests;
  QJsonObject json;
};

// GET, PUT and DELETE /api/storage: the build storage, without its secret.
struct StorageRecord {
  bool configured = false;
  QString endpoint;
  QString region;
  QString bucket;
  QString accessKeyHint;  // only in GET
  QJsonObject json;
};

// POST /api/storage/test.
struct StorageTestRecord {
  bool ok = false;
  QString bucket;
};

// The last backup run.
struct BackupRunRecord {
  QString snapshot;
  bool ok = false;
  QString error;
  QString finishedAt;
};

// One kept snapshot.
struct SnapshotRecord {
  QString name;
  std::optional<qint64> files;  // none when the snapshot could not be counted
  qint64 bytes = 0;
};

// The backup schedule; also the answer of PUT /api/backup/config.
struct BackupScheduleRecord {
  QString dailyAt;  // "HH:MM"; empty: no scheduled backups
  qint64 keep = 0;  // 0: never prunes
};

// GET /api/backups.
struct BackupsRecord {
  bool configured = false;
  bool running = false;
  QString bucket;
  QString endpoint;
  QString prefix;
  bool shared = false;
  std::optional<BackupRunRecord> last;  // none before the first run
  bool hasSchedule = false;
  BackupScheduleRecord schedule;
  QList<SnapshotRecord> snapshots;
  QString error;  // why the snapshots could not be listed
  QJsonObject json;
};

// POST /api/backup: a backup under way.
struct BackupStartedRecord {
  QString snapshot;
  bool started = false;
};

// POST /api/backup/init: the backup key, shown once.
struct BackupInitRecord {
  QString mode;
  QString bucket;
  QString prefix;
  QString key;
};

// DELETE /api/backup/config and the like: whether something is configured.
struct ConfiguredRecord {
  bool configured = false;
};

// How the identity provider's claims map to roles and groups.
struct SsoMappingRules {
  QString rolesClaim;
  QString groupsClaim;
  QString defaultRole;
  QMap<QString, QString> roles;   // claim value -> role
  QMap<QString, QString> groups;  // claim value -> group
  QJsonObject json;
};

// GET and PUT /api/sso/mapping.
struct SsoMappingRecord {
  bool configured = false;
  SsoMappingRules mapping;
  QString etag;  // the sign-in settings' version, sent back to change them
  QJsonObject json;
};

// GET, PUT and DELETE /api/sso/config: the sign-in provider, without the
// secret.
struct SsoConfigRecord {
  bool configured = false;
  QString issuer;
  QString clientId;
  bool secretSet = false;
  QString scopes;
  QString authorizationEndpoint;  // in the answer of a save
  bool hasMapping = false;
  SsoMappingRules mapping;
  QString etag;  // the sign-in settings' version, sent back to change them
  QJsonObject json;
};

// POST /api/sso/config/test: the provider's discovered endpoints.
struct SsoTestRecord {
  bool ok = false;
  QString issuer;
  QString authorizationEndpoint;
  QString tokenEndpoint;
  QString jwksUri;
  QJsonObject json;
};

// GET /api/sso/status.
struct SsoStatusRecord {
  bool enabled = false;
};

// GET /api/claim.
struct ClaimStatusRecord {
  bool claimable = false;
  bool claimed = false;
};

// GET /api/varn/sync/<channel>: the descriptor of a Varn channel's last push.
// The clients show the build it describes; its links are the engine's.
struct SyncDescriptorRecord {
  QString build;
  qint64 created = 0;  // seconds since 1970 (UTC); 0 when the push left none
  QString channel;
};

bool parseAnswer(const QJsonObject& answer, ErrorRecord& record, QString& error);
bool parseAnswer(const QJsonObject& answer, VersionRecord& record, QString& error);
bool parseAnswer(const QJsonObject& answer, MeRecord& record, QString& error);
bool parseAnswer(const QJsonObject& answer, LaunchTargetRecord& record, QString& error);
bool parseAnswer(const QJsonObject& answer, ChannelRecord& record, QString& error);
bool parseAnswer(const QJsonObject& answer, ChannelListRecord& record, QString& error);
bool parseAnswer(const QJsonObject& answer, ChannelDeletedRecord& record, QString& error);
bool parseAnswer(const QJsonObject& answer, BuildFileRecord& record, QString& error);
bool parseAnswer(const QJsonObject& answer, BuildRecord& record, QString& error);
bool parseAnswer(const QJsonObject& answer, BuildListRecord& record, QString& error);
bool parseAnswer(const QJsonObject& answer, UploadReceiptRecord& record, QString& error);
bool parseAnswer(const QJsonObject& answer, BuildDisabledRecord& record, QString& error);
bool parseAnswer(const QJsonObject& answer, UserRecord& record, QString& error);
bool parseAnswer(const QJsonObject& answer, UserListRecord& record, QString& error);
bool parseAnswer(const QJsonObject& answer, UserDeletedRecord& record, QString& error);
bool parseAnswer(const QJsonObject& answer, TokenCreatedRecord& record, QString& error);
bool parseAnswer(const QJsonObject& answer, TokenGrantRecord& record, QString& error);
bool parseAnswer(const QJsonObject& answer, GroupRecord& record, QString& error);
bool parseAnswer(const QJsonObject& answer, GroupListRecord& record, QString& error);
bool parseAnswer(const QJsonObject& answer, GroupDeletedRecord& record, QString& error);
bool parseAnswer(const QJsonObject& answer, InviteRecord& record, QString& error);
bool parseAnswer(const QJsonObject& answer, InviteListRecord& record, QString& error);
bool parseAnswer(const QJsonObject& answer, InviteCreatedRecord& record, QString& error);
bool parseAnswer(const QJsonObject& answer, AccessRequestRecord& record, QString& error);
bool parseAnswer(const QJsonObject& answer, AccessRequestListRecord& record, QString& error);
bool parseAnswer(const QJsonObject& answer, StorageRecord& record, QString& error);
bool parseAnswer(const QJsonObject& answer, StorageTestRecord& record, QString& error);
bool parseAnswer(const QJsonObject& answer, BackupRunRecord& record, QString& error);
bool parseAnswer(const QJsonObject& answer, SnapshotRecord& record, QString& error);
bool parseAnswer(const QJsonObject& answer, BackupScheduleRecord& record, QString& error);
bool parseAnswer(const QJsonObject& answer, BackupsRecord& record, QString& error);
bool parseAnswer(const QJsonObject& answer, BackupStartedRecord& record, QString& error);
bool parseAnswer(const QJsonObject& answer, BackupInitRecord& record, QString& error);
bool parseAnswer(const QJsonObject& answer, ConfiguredRecord& record, QString& error);
bool parseAnswer(const QJsonObject& answer, SsoMappingRules& record, QString& error);
bool parseAnswer(const QJsonObject& answer, SsoMappingRecord& record, QString& error);
bool parseAnswer(const QJsonObject& answer, SsoConfigRecord& record, QString& error);
bool parseAnswer(const QJsonObject& answer, SsoTestRecord& record, QString& error);
bool parseAnswer(const QJsonObject& answer, SsoStatusRecord& record, QString& error);
bool parseAnswer(const QJsonObject& answer, ClaimStatusRecord& record, QString& error);
bool parseAnswer(const QJsonObject& answer, SyncDescriptorRecord& record, QString& error);

// The targets as a "launch_targets" array, each as it was sent.
QJsonArray launchTargetsJson(const QList<LaunchTargetRecord>& targets);

// The object of a successful answer (an empty one when the answer has no
// body): false with error "<words> failed: <why>" when the body is not a
// JSON object.
bool answerObject(const ApiAnswer& answer, const QString& words, QJsonObject& object,
                  QString& error);

// A finished request read as its record. False with error set when the
// request failed (its own error text) or its answer does not have the
// record's shape ("<words> failed: unexpected answer: <why>").
template <typename Record>
bool readAnswer(const ApiAnswer& answer, const QString& words, Record& record, QString& error) {
  if (!answer.ok) {
    error = answer.error;
    return false;
  }
  QJsonObject object;
  if (!answerObject(answer, words, object, error)) return false;
  QString why;
  if (!parseAnswer(object, record, why)) {
    error = words + QStringLiteral(" failed: unexpected answer: ") + why;
    return false;
  }
  return true;
}

// ApiClient::call and readAnswer in one step. answer, when given, gets the
// request's answer as it came (its status, its body).
template <typename Record>
bool callAs(ApiClient& client, const QString& server, const SendableToken& token,
            const ApiRequest& request, const QString& words, Record& record, QString& error,
            ApiAnswer* answer = nullptr) {
  const ApiAnswer got = client.call(server, token, request, words);
  const bool ok = readAnswer(got, words.isEmpty() ? request.path : words, record, error);
  if (answer) *answer = got;
  return ok;
}

// ApiClient::send and readAnswer in one step: done gets whether the answer
// came and had the record's shape, the record, the error and the answer.
template <typename Record>
void sendAs(ApiClient& client, const QString& server, const SendableToken& token,
            const ApiRequest& request, const QString& words, QObject* context,
            std::function<void(bool ok, const Record& record, const QString& error,
                               const ApiAnswer& answer)>
                done) {
  const QString what = words.isEmpty() ? request.path : words;
  client.send(server, token, request, words, context,
              [what, done = std::move(done)](const ApiAnswer& answer) {
                Record record;
                QString error;
                const bool ok = readAnswer(answer, what, record, error);
                done(ok, record, error, answer);
              });
}

}  // namespace quillbeck
