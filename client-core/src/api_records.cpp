/*
 * Turns JSON objects from the server into typed records, checking the type of each member it
 * reads. Each parseAnswer overload wraps the object in a Reader, names the members it wants and
 * returns whether the Reader met no fault. Missing and null members leave the record's field as it
 * was, unless the overload demands them, and members it does not name are ignored. Objects inside
 * objects go back through parseAnswer, chosen by the record's type, and a fault's place is put
 * together on the way out. answerObject comes before this step: it gets the object out of an
 * ApiAnswer.
 */
#include "quillbeck/api_records.h"

#include <QJsonDocument>
#include <QJsonValue>
#include <cmath>

namespace quillbeck {

namespace {

// Reads the members of one object into a record. The first fault stops the
// reading and is kept, with the member's place ("users[2].name").
class Reader {
 public:
  // Keeps references to the object and the error string, not copies, so both must outlive the
  // Reader. The error string is written only when a fault is found; on success it keeps whatever
  // it held before.
  Reader(const QJsonObject& object, QString& error, QString where = QString())
      : object_(object), error_(error), where_(std::move(where)) {}

  // Ask this after the last read. On false, fields read before the fault are already written and
  // the later ones are untouched, so the record is half filled.
  bool ok() const { return ok_; }

  // The pattern the other readers follow: a missing or null member returns early and leaves out
  // alone, so the record's own initial value serves as the default. A value of another type is a
  // fault and is not converted, so the number 5 does not become "5".
  void text(const char* key, QString& out) {
    const QJsonValue v = value(key);
    if (v.isUndefined() || v.isNull()) return;
    if (!v.isString()) return fail(key, QStringLiteral("is not text"));
    out = v.toString();
  }
  void flag(const char* key, bool& out) {
    const QJsonValue v = value(key);
    if (v.isUndefined() || v.isNull()) return;
    if (!v.isBool()) return fail(key, QStringLiteral("is not true or false"));
    out = v.toBool();
  }
  // For members where "not sent" must differ from false: a missing member leaves the optional as
  // it was instead of settling on a value.
  void flag(const char* key, std::optional<bool>& out) {
    const QJsonValue v = value(key);
    if (v.isUndefined() || v.isNull()) return;
    if (!v.isBool()) return fail(key, QStringLiteral("is not true or false"));
    out = v.toBool();
  }
  // Goes through the std::optional overload so that the whole-number check stands in one place.
  // The local optional stays empty both for a missing member and for a fault, and out then keeps
  // its value.
  void integer(const char* key, qint64& out) {
    std::optional<qint64> read;
    integer(key, read);
    if (read) out = *read;
  }
  void integer(const char* key, int& out) {
    std::optional<qint64> read;
    integer(key, read);
    if (read) out = static_cast<int>(*read);
  }
  void integer(const char* key, std::optional<qint64>& out) {
    const QJsonValue v = value(key);
    if (v.isUndefined() || v.isNull()) return;
    const double d = v.toDouble();
    if (!v.isDouble() || d != std::floor(d) || std::fabs(d) > 9007199254740992.0) {
      return fail(key, QStringLiteral("is not a whole number"));
    }
    out = static_cast<qint64>(d);
  }
  // Collects into a local list and assigns it only at the end, so a bad item leaves out unchanged.
  // ["a", 5] under "groups" gives "groups[1]" is not text. A null item is a fault here, although a
  // null member counts as missing. An empty list that was sent does replace out.
  void texts(const char* key, QStringList& out) {
    const QJsonValue v = value(key);
    if (v.isUndefined() || v.isNull()) return;
    if (!v.isArray()) return fail(key, QStringLiteral("is not a list"));
    QStringList items;
    const QJsonArray array = v.toArray();
    for (qsizetype i = 0; i < array.size(); ++i) {
      if (!array.at(i).isString()) {
        return fail(QStringLiteral("%1[%2]").arg(QLatin1String(key)).arg(i),
                    QStringLiteral("is not text"));
      }
      items.append(array.at(i).toString());
    }
    out = items;
  }
  void textMap(const char* key, QMap<QString, QString>& out) {
    const QJsonValue v = value(key);
    if (v.isUndefined() || v.isNull()) return;
    if (!v.isObject()) return fail(key, QStringLiteral("is not an object"));
    QMap<QString, QString> items;
    const QJsonObject map = v.toObject();
    for (auto it = map.begin(); it != map.end(); ++it) {
      if (!it.value().isString()) {
        // Both values go into one arg call, because the map's keys come from the answer: with
        // chained calls, a key holding "%2" would itself be taken for a placeholder.
        return fail(QStringLiteral("%1.%2").arg(QLatin1String(key), it.key()),
                    QStringLiteral("is not text"));
      }
      items.insert(it.key(), it.value().toString());
    }
    out = items;
  }
  // A nested object read as its record; present tells whether it was sent.
  template <typename Record>
  void record(const char* key, Record& out, bool* present = nullptr) {
    const QJsonValue v = value(key);
    if (v.isUndefined() || v.isNull()) return;
    if (!v.isObject()) return fail(key, QStringLiteral("is not an object"));
    // Read into a fresh record, so a nested object replaces out as a whole and is never merged
    // with its old content, and a fault inside leaves out as it was. present is only ever set to
    // true, so the caller must start it at false.
    Record read;
    if (!nested(QLatin1String(key), v.toObject(), read)) return;
    out = std::move(read);
    if (present) *present = true;
  }
  // Fills the optional only when the object was sent and read without a fault. For an optional
  // argument this overload wins over the one above as the more specialised template; the call
  // inside passes three arguments and so reaches only the one above.
  template <typename Record>
  void record(const char* key, std::optional<Record>& out) {
    Record read;
    bool present = false;
    record(key, read, &present);
    if (present) out = std::move(read);
  }
  // A list of objects, each read as its record. A required list that is
  // missing is a fault; present tells whether it was sent.
  template <typename Record>
  void records(const char* key, QList<Record>& out, bool required, bool* present = nullptr) {
    const QJsonValue v = value(key);
    if (v.isUndefined() || v.isNull()) {
      // Null counts as missing, but an empty list passes. After an earlier fault this line is
      // reached too, since value() then gives Undefined; fail() ignores the call and the first
      // fault stands.
      if (required) fail(key, QStringLiteral("is missing"));
      return;
    }
    if (!v.isArray()) return fail(key, QStringLiteral("is not a list"));
    QList<Record> items;
    const QJsonArray array = v.toArray();
    for (qsizetype i = 0; i < array.size(); ++i) {
      const QString place = QStringLiteral("%1[%2]").arg(QLatin1String(key)).arg(i);
      if (!array.at(i).isObject()) return fail(place, QStringLiteral("is not an object"));
      Record item;
      // nested() has already recorded the fault, so there is nothing to add here. The items read
      // so far are dropped and out stays unchanged.
      if (!nested(place, array.at(i).toObject(), item)) return;
      items.append(std::move(item));
    }
    out = std::move(items);
    if (present) *present = true;
  }
  // Checks only that the member is there, not its type or content: a token of 5 passes here and is
  // caught by the text() call that follows, while an empty string passes both.
  void required(const char* key) {
    const QJsonValue v = value(key);
    if (v.isUndefined() || v.isNull()) fail(key, QStringLiteral("is missing"));
  }

 private:
  QJsonValue value(const char* key) const {
    // This is what stops the reading: after a fault each further member looks missing, so the
    // remaining calls in a parseAnswer do nothing and need no checks between them.
    if (!ok_) return QJsonValue(QJsonValue::Undefined);
    return object_.value(QLatin1String(key));
  }
  void fail(const QString& place, const QString& why) {
    if (!ok_) return;
    ok_ = false;
    const QString full = where_.isEmpty() ? place : where_ + QLatin1Char('.') + place;
    error_ = QStringLiteral("\"%1\" %2").arg(full, why);
  }
  void fail(const char* key, const QString& why) { fail(QString::fromLatin1(key), why); }
  template <typename Record>
  bool nested(const QString& place, const QJsonObject& object, Record& out) {
    QString inner;
    if (parseAnswer(object, out, inner)) return true;
    // inner is "\"<member>\" <why>": put this place in front of the member.
    ok_ = false;
    // mid(1) drops the opening quote of the inner message and the new text supplies another. With
    // place users[2] and inner "name" is not text, the result is "users[2].name" is not text.
    // Deeper levels repeat this, giving places such as channels[0].launch_targets[1].label. It
    // relies on each parseAnswer error beginning with a quote, so a message of another shape would
    // lose its first character.
    const QString full = where_.isEmpty() ? place : where_ + QLatin1Char('.') + place;
    error_ = QStringLiteral("\"%1.%2").arg(full, inner.mid(1));
    return false;
  }

  const QJsonObject& object_;
  QString& error_;
  QString where_;
  bool ok_ = true;
};

}  // namespace

// An object without "error" is refused, so a true result means that an error text was really sent,
// though it may be empty.
bool parseAnswer(const QJsonObject& answer, ErrorRecord& record, QString& error) {
  Reader r(answer, error);
  r.required("error");
  r.text("error", record.error);
  return r.ok();
}

bool parseAnswer(const QJsonObject& answer, VersionRecord& record, QString& error) {
  Reader r(answer, error);
  r.text("name", record.name);
  r.text("version", record.version);
  r.integer("schema_version", record.schemaVersion);
  return r.ok();
}

// json keeps the object as received, including members that have no field here. It is set before
// the result is returned, so it is filled even when the reading failed.
bool parseAnswer(const QJsonObject& answer, MeRecord& record, QString& error) {
  Reader r(answer, error);
  r.text("name", record.name);
  r.text("role", record.role);
  r.texts("groups", record.groups);
  r.texts("channels", record.channels);
  record.json = answer;
  return r.ok();
}

bool parseAnswer(const QJsonObject& answer, LaunchTargetRecord& record, QString& error) {
  Reader r(answer, error);
  r.text("label", record.label);
  r.text("exe", record.exe);
  r.text("args", record.args);
  r.flag("primary", record.primary);
  record.json = answer;
  return r.ok();
}

// hasLaunchTargets separates a channel sent with an empty target list from one sent without the
// member; launchTargets alone looks the same in both cases if it started empty.
bool parseAnswer(const QJsonObject& answer, ChannelRecord& record, QString& error) {
  Reader r(answer, error);
  r.text("channel", record.channel);
  r.text("engine", record.engine);
  r.text("build", record.build);
  r.text("created_at", record.createdAt);
  r.text("promoted_at", record.promotedAt);
  r.flag("public", record.isPublic);
  r.records("launch_targets", record.launchTargets, false, &record.hasLaunchTargets);
  r.integer("file_count", record.fileCount);
  r.integer("total_size", record.totalSize);
  r.text("build_created_at", record.buildCreatedAt);
  r.text("etag", record.etag);
  record.json = answer;
  return r.ok();
}

// The list is required, so an object of another kind, such as {}, is a fault and does not pass for
// an empty list. One bad channel fails the whole answer, and none of the channels are kept.
bool parseAnswer(const QJsonObject& answer, ChannelListRecord& record, QString& error) {
  Reader r(answer, error);
  r.records("channels", record.channels, true);
  record.json = answer;
  return r.ok();
}

bool parseAnswer(const QJsonObject& answer, ChannelDeletedRecord& record, QString& error) {
  Reader r(answer, error);
  r.text("deleted", record.deleted);
  r.integer("unassigned_from_groups", record.unassignedFromGroups);
  r.integer("unfollowed_by_users", record.unfollowedByUsers);
  return r.ok();
}

bool parseAnswer(const QJsonObject& answer, BuildFileRecord& record, QString& error) {
  Reader r(answer, error);
  r.text("path", record.path);
  r.integer("size", record.size);
  return r.ok();
}

// Unlike the builds list below, "files" may be absent, and no flag records that: an empty files
// list can mean either no files or none sent.
bool parseAnswer(const QJsonObject& answer, BuildRecord& record, QString& error) {
  Reader r(answer, error);
  r.text("build", record.build);
  r.text("created_at", record.createdAt);
  r.integer("file_count", record.fileCount);
  r.integer("total_size", record.totalSize);
  r.flag("disabled", record.disabled);
  r.texts("channels", record.channels);
  r.records("files", record.files, false);
  record.json = answer;
  return r.ok();
}

bool parseAnswer(const QJsonObject& answer, BuildListRecord& record, QString& error) {
  Reader r(answer, error);
  r.records("builds", record.builds, true);
  record.json = answer;
  return r.ok();
}

bool parseAnswer(const QJsonObject& answer, UploadReceiptRecord& record, QString& error) {
  Reader r(answer, error);
  r.text("build", record.build);
  r.text("path", record.path);
  r.integer("size", record.size);
  return r.ok();
}

bool parseAnswer(const QJsonObject& answer, BuildDisabledRecord& record, QString& error) {
  Reader r(answer, error);
  r.text("build", record.build);
  r.flag("disabled", record.disabled);
  return r.ok();
}

bool parseAnswer(const QJsonObject& answer, UserRecord& record, QString& error) {
  Reader r(answer, error);
  r.text("name", record.name);
  r.text("role", record.role);
  r.texts("groups", record.groups);
  r.texts("channels", record.channels);
  r.texts("follows", record.follows);
  r.flag("disabled", record.disabled);
  r.flag("service", record.service);
  r.flag("sso", record.sso);
  r.flag("recovery", record.recovery);
  r.text("display_name", record.displayName);
  r.text("email", record.email);
  r.text("created_at", record.createdAt);
  r.text("etag", record.etag);
  record.json = answer;
  return r.ok();
}

bool parseAnswer(const QJsonObject& answer, UserListRecord& record, QString& error) {
  Reader r(answer, error);
  r.records("users", record.users, true);
  record.json = answer;
  return r.ok();
}

bool parseAnswer(const QJsonObject& answer, UserDeletedRecord& record, QString& error) {
  Reader r(answer, error);
  r.text("deleted", record.deleted);
  r.integer("tokens_removed", record.tokensRemoved);
  return r.ok();
}

// The token is demanded because the record is of no use without it; the user and name may be
// missing.
bool parseAnswer(const QJsonObject& answer, TokenCreatedRecord& record, QString& error) {
  Reader r(answer, error);
  r.required("token");
  r.text("user", record.user);
  r.text("name", record.name);
  r.text("token", record.token);
  return r.ok();
}

// json is a copy of the whole answer, so it carries the token too and needs the same care as the
// token field.
bool parseAnswer(const QJsonObject& answer, TokenGrantRecord& record, QString& error) {
  Reader r(answer, error);
  r.required("token");
  r.text("token", record.token);
  r.text("token_name", record.tokenName);
  r.text("user", record.user);
  r.text("role", record.role);
  r.texts("groups", record.groups);
  r.texts("channels", record.channels);
  record.json = answer;
  return r.ok();
}

bool parseAnswer(const QJsonObject& answer, GroupRecord& record, QString& error) {
  Reader r(answer, error);
  r.text("name", record.name);
  r.texts("channels", record.channels);
  r.texts("members", record.members);
  r.flag("sso_managed", record.ssoManaged);
  r.text("created_at", record.createdAt);
  r.text("etag", record.etag);
  record.json = answer;
  return r.ok();
}

bool parseAnswer(const QJsonObject& answer, GroupListRecord& record, QString& error) {
  Reader r(answer, error);
  r.records("groups", record.groups, true);
  record.json = answer;
  return r.ok();
}

bool parseAnswer(const QJsonObject& answer, GroupDeletedRecord& record, QString& error) {
  Reader r(answer, error);
  r.text("deleted", record.deleted);
  r.integer("removed_from_users", record.removedFromUsers);
  return r.ok();
}

bool parseAnswer(const QJsonObject& answer, InviteRecord& record, QString& error) {
  Reader r(answer, error);
  r.text("id", record.id);
  r.text("user", record.user);
  r.texts("groups", record.groups);
  r.text("created_at", record.createdAt);
  r.text("expires_at", record.expiresAt);
  r.flag("expired", record.expired);
  r.text("email", record.email);
  r.text("display_name", record.displayName);
  r.flag("new_user", record.newUser);
  r.text("user_role", record.userRole);
  r.flag("name_taken", record.nameTaken);
  record.json = answer;
  return r.ok();
}

bool parseAnswer(const QJsonObject& answer, InviteListRecord& record, QString& error) {
  Reader r(answer, error);
  r.records("invites", record.invites, true);
  record.json = answer;
  return r.ok();
}

// Only the code is demanded. json holds it as well, so passing json on passes on the code.
bool parseAnswer(const QJsonObject& answer, InviteCreatedRecord& record, QString& error) {
  Reader r(answer, error);
  r.required("code");
  r.text("id", record.id);
  r.text("code", record.code);
  r.text("user", record.user);
  r.texts("groups", record.groups);
  r.text("expires_at", record.expiresAt);
  r.text("email", record.email);
  r.flag("new_user", record.newUser);
  r.text("user_role", record.userRole);
  record.json = answer;
  return r.ok();
}

// For user ann: 'ann' when newUser is unset, a new user 'ann' when it is true, and the existing
// user 'ann' (editor) when it is false and the role is editor. The role is ignored in the first
// two cases.
QString inviteOpensText(const QString& user, const std::optional<bool>& newUser,
                        const QString& role) {
  const QString name = QStringLiteral("'%1'").arg(user);
  if (!newUser) return name;
  if (*newUser) return QStringLiteral("a new user ") + name;
  if (role.isEmpty()) return QStringLiteral("the existing user ") + name;
  return QStringLiteral("the existing user %1 (%2)").arg(name, role);
}

bool parseAnswer(const QJsonObject& answer, AccessRequestRecord& record, QString& error) {
  Reader r(answer, error);
  r.text("id", record.id);
  r.text("name", record.name);
  r.text("email", record.email);
  r.text("message", record.message);
  r.text("created_at", record.createdAt);
  r.flag("user_exists", record.userExists);
  record.json = answer;
  return r.ok();
}

bool parseAnswer(const QJsonObject& answer, AccessRequestListRecord& record, QString& error) {
  Reader r(answer, error);
  r.records("requests", record.requests, true);
  record.json = answer;
  return r.ok();
}

bool parseAnswer(const QJsonObject& answer, StorageRecord& record, QString& error) {
  Reader r(answer, error);
  r.flag("configured", record.configured);
  r.text("endpoint", record.endpoint);
  r.text("region", record.region);
  r.text("bucket", record.bucket);
  r.text("access_key_hint", record.accessKeyHint);
  record.json = answer;
  return r.ok();
}

bool parseAnswer(const QJsonObject& answer, StorageTestRecord& record, QString& error) {
  Reader r(answer, error);
  r.flag("ok", record.ok);
  r.text("bucket", record.bucket);
  return r.ok();
}

// record.error is a member of the answer and describes the run; the error parameter takes only
// faults in reading it.
bool parseAnswer(const QJsonObject& answer, BackupRunRecord& record, QString& error) {
  Reader r(answer, error);
  r.text("snapshot", record.snapshot);
  r.flag("ok", record.ok);
  r.text("error", record.error);
  r.text("finished_at", record.finishedAt);
  return r.ok();
}

// "files" is a number here, while in a build it is a list of objects.
bool parseAnswer(const QJsonObject& answer, SnapshotRecord& record, QString& error) {
  Reader r(answer, error);
  r.text("name", record.name);
  r.integer("files", record.files);
  r.integer("bytes", record.bytes);
  return r.ok();
}

bool parseAnswer(const QJsonObject& answer, BackupScheduleRecord& record, QString& error) {
  Reader r(answer, error);
  r.text("daily_at", record.dailyAt);
  r.integer("keep", record.keep);
  return r.ok();
}

// Faults in the nested parts carry their member's name, for example "last.ok" or
// "snapshots[0].bytes". An absent schedule leaves hasSchedule untouched, and absent snapshots are
// no fault.
bool parseAnswer(const QJsonObject& answer, BackupsRecord& record, QString& error) {
  Reader r(answer, error);
  r.flag("configured", record.configured);
  r.flag("running", record.running);
  r.text("bucket", record.bucket);
  r.text("endpoint", record.endpoint);
  r.text("prefix", record.prefix);
  r.flag("shared", record.shared);
  r.record("last", record.last);
  r.record("schedule", record.schedule, &record.hasSchedule);
  r.records("snapshots", record.snapshots, false);
  r.text("error", record.error);
  record.json = answer;
  return r.ok();
}

bool parseAnswer(const QJsonObject& answer, BackupStartedRecord& record, QString& error) {
  Reader r(answer, error);
  r.text("snapshot", record.snapshot);
  r.flag("started", record.started);
  return r.ok();
}

bool parseAnswer(const QJsonObject& answer, BackupInitRecord& record, QString& error) {
  Reader r(answer, error);
  r.text("mode", record.mode);
  r.text("bucket", record.bucket);
  r.text("prefix", record.prefix);
  r.text("key", record.key);
  return r.ok();
}

bool parseAnswer(const QJsonObject& answer, ConfiguredRecord& record, QString& error) {
  Reader r(answer, error);
  r.flag("configured", record.configured);
  return r.ok();
}

// Also read as a nested object by the two overloads below; json then holds only the mapping
// object, not the answer around it.
bool parseAnswer(const QJsonObject& answer, SsoMappingRules& record, QString& error) {
  Reader r(answer, error);
  r.text("roles_claim", record.rolesClaim);
  r.text("groups_claim", record.groupsClaim);
  r.text("default_role", record.defaultRole);
  r.textMap("roles", record.roles);
  r.textMap("groups", record.groups);
  record.json = answer;
  return r.ok();
}

// Keeps no sign of whether "mapping" was sent: without it the mapping field simply stays as it
// was. SsoConfigRecord has hasMapping for that.
bool parseAnswer(const QJsonObject& answer, SsoMappingRecord& record, QString& error) {
  Reader r(answer, error);
  r.flag("configured", record.configured);
  r.record("mapping", record.mapping);
  r.text("etag", record.etag);
  record.json = answer;
  return r.ok();
}

bool parseAnswer(const QJsonObject& answer, SsoConfigRecord& record, QString& error) {
  Reader r(answer, error);
  r.flag("configured", record.configured);
  r.text("issuer", record.issuer);
  r.text("client_id", record.clientId);
  r.flag("secret_set", record.secretSet);
  r.text("scopes", record.scopes);
  r.text("authorization_endpoint", record.authorizationEndpoint);
  r.record("mapping", record.mapping, &record.hasMapping);
  r.text("etag", record.etag);
  record.json = answer;
  return r.ok();
}

bool parseAnswer(const QJsonObject& answer, SsoTestRecord& record, QString& error) {
  Reader r(answer, error);
  r.flag("ok", record.ok);
  r.text("issuer", record.issuer);
  r.text("authorization_endpoint", record.authorizationEndpoint);
  r.text("token_endpoint", record.tokenEndpoint);
  r.text("jwks_uri", record.jwksUri);
  record.json = answer;
  return r.ok();
}

bool parseAnswer(const QJsonObject& answer, SsoStatusRecord& record, QString& error) {
  Reader r(answer, error);
  r.flag("enabled", record.enabled);
  return r.ok();
}

bool parseAnswer(const QJsonObject& answer, ClaimStatusRecord& record, QString& error) {
  Reader r(answer, error);
  r.flag("claimable", record.claimable);
  r.flag("claimed", record.claimed);
  return r.ok();
}

// "created" must be a whole number, unlike the "created_at" members elsewhere, which are text.
bool parseAnswer(const QJsonObject& answer, SyncDescriptorRecord& record, QString& error) {
  Reader r(answer, error);
  r.text("build", record.build);
  r.integer("created", record.created);
  r.text("channel", record.channel);
  return r.ok();
}

// Writes out each target's stored json and not its fields, so members without a field survive the
// round trip. A change to label, exe, args or primary alone does not show up here; json has to be
// changed as well.
QJsonArray launchTargetsJson(const QList<LaunchTargetRecord>& targets) {
  QJsonArray out;
  for (const LaunchTargetRecord& target : targets) out.append(target.json);
  return out;
}

bool answerObject(const ApiAnswer& answer, const QString& words, QJsonObject& object,
                  QString& error) {
  // An answer without a body has no members: each takes its default.
  if (!answer.json.isEmpty() || answer.body.trimmed().isEmpty() ||
      QJsonDocument::fromJson(answer.body).isObject()) {
    object = answer.json;
    return true;
  }
  // words opens the message, so it should name the action that failed. object is left untouched on
  // this path.
  error = words + QStringLiteral(" failed: the answer is not a JSON object");
  return false;
}

}  // namespace quillbeck
