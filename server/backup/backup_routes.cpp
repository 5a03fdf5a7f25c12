#include "backup_routes.h"

#include <optional>

#include "backup_runs.h"
#include "backup_settings.h"
#include "exchange/http_types.h"
#include "routes/route_support.h"
#include "storage_settings.h"
#include "store/data_paths.h"
#include "store/documents.h"
#include "store/text_rules.h"
#include "varn_engine.h"

namespace server {

namespace {

// Also what a set-up after DELETE /api/backup/config meets, which keeps the
// key: the answer says how to start again.
constexpr const char* kKeyFileExists =
    "backup.key already exists in the data dir - refusing to overwrite; it opens the snapshots "
    "made with it: to set backups up again with a new key, move it out of the data dir first "
    "and keep it to restore those snapshots";

// Picks the bucket and prefix of a set-up from its mode; false with the
// status and message of the refusal.
bool chooseBackupBucket(const fs::path& dataDir, const Json::Value& body, std::string& mode,
                        BackupSettings& settings, int& status, std::string& err) {
  status = 400;
  const Json::Value& modeValue = body["mode"];
  if (!modeValue.isNull() && !modeValue.isString()) {
    err = "mode must be a string";
    return false;
  }
  mode = modeValue.isString() ? modeValue.asString() : std::string();
  if (mode == "shared") {
    std::string loadErr;
    if (!loadVarnStorageConfig(dataDir, settings.s3, &loadErr)) {
      err = "shared mode needs build storage first: " + loadErr;
      return false;
    }
    settings.prefix = "backups/";
    return true;
  }
  if (mode == "separate") {
    settings.prefix.clear();
    return parseStorageCredentials(body, settings.s3, err);
  }
  err = "mode must be \"shared\" or \"separate\"";
  return false;
}

Json::Value scheduleJson(const BackupSchedule& schedule) {
  Json::Value out(Json::objectValue);
  out["daily_at"] = schedule.dailyAt;
  out["keep"] = schedule.keep;
  return out;
}

// The snapshots of the store with their manifest figures; sets error when
// the listing or a manifest could not be fetched.
Json::Value snapshotList(varn::StorageProvider& store, Json::Value& answer) {
  Json::Value list(Json::arrayValue);
  std::vector<std::string> names;
  std::string err;
  if (!listSnapshots(store, names, err)) {
    answer["error"] = err;
    return list;
  }
  for (const std::string& name : names) {
    Json::Value entry(Json::objectValue);
    entry["name"] = name;
    SnapshotStats stats;
    switch (readSnapshotStats(store, name, stats, err)) {
      case ManifestRead::Ok:
        entry["files"] = Json::Int64(stats.files);
        entry["bytes"] = Json::Int64(stats.totalBytes);
        break;
      case ManifestRead::FetchFailed:
        answer["error"] = err;
        break;
      case ManifestRead::Unreadable:
        break;
    }
    list.append(entry);
  }
  return list;
}

}  // namespace

Response handleInitBackup(BackupService& backups, const Request& request) {
  const fs::path& dataDir = backups.dataDir();
  Json::Value body;
  if (!request.jsonBody(body) || !body.isObject()) {
    return jsonError(400, "JSON body required");
  }
  std::error_code ec;
  if (fs::exists(backupConfigPath(dataDir), ec)) {
    return jsonError(409, "backups are already configured - remove the configuration first");
  }
  std::string mode, err;
  BackupSettings settings;
  int status = 400;
  if (!chooseBackupBucket(dataDir, body, mode, settings, status, err)) {
    return jsonError(status, err);
  }
  if (!probeBucket(settings.s3, err, engine::servingBucketLimits())) return jsonError(400, err);

  const fs::path keyPath = backupKeyPath(dataDir);
  if (fs::exists(keyPath, ec)) return jsonError(409, kKeyFileExists);
  if (!makeFolders(dataDir)) return jsonError(500, "cannot write backup.key");
  const std::string key = engine::newKeyHex();
  switch (createKeyFile(keyPath, key)) {
    case KeyFileResult::Exists:
      return jsonError(409, kKeyFileExists);
    case KeyFileResult::Failed:
      return jsonError(500, "cannot write backup.key");
    case KeyFileResult::Created:
      break;
  }
  settings.keyFile = fs::absolute(keyPath, ec).string();
  if (ec || !writeBackupSettings(dataDir, settings)) {
    // The key belongs to this set-up only; without settings it would only
    // block the next attempt.
    fs::remove(keyPath, ec);
    return jsonError(500, "cannot write backup.json");
  }
  Json::Value answer(Json::objectValue);
  answer["schema_version"] = 1;
  answer["mode"] = mode;
  answer["bucket"] = settings.s3.bucket;
  answer["prefix"] = settings.prefix;
  answer["key"] = key;
  return jsonResponse(answer);
}

Response handleSetBackupSchedule(BackupService& backups, const Request& request) {
  Json::Value body;
  if (!request.jsonBody(body) || !body.isObject()) {
    return jsonError(400, "JSON object required");
  }
  // With If-None-Match: * the schedule is set only while there are no
  // backup settings; since a schedule needs them, that is a refusal either
  // way (412 while they exist, 503 while they do not), never a write over
  // settings another admin made.
  bool firstSetUp = false;
  if (auto refusal = ifNoneMatch(request, firstSetUp)) return std::move(*refusal);
  // Only the members the body holds change. Reading, changing and writing
  // the schedule is one step under the document's lock: a concurrent change
  // of the other member is kept, and a request that names the version it
  // read (If-Match) changes nothing when backup.json changed since.
  std::optional<Response> refusal;
  BackupSchedule schedule;
  ChangeOptions options;
  options.mode = kSecretFileMode;
  options.expected = ifMatch(request);
  const fs::path path = backupConfigPath(backups.dataDir());
  const ChangeResult result = backups.documents().changeDocument(
      path,
      [&](Json::Value& doc) {
        if (firstSetUp) {
          refusal = outdatedAnswer("the backup settings");
          return Edit::kKeep;
        }
        std::string err;
        if (!parseBackupSchedule(doc, schedule, &err)) {
          refusal = jsonError(500, backups.documents().unreadableText(path, err));
          return Edit::kKeep;
        }
        if (body.isMember("daily_at")) {
          if (!body["daily_at"].isString()) {
            refusal = jsonError(400, "daily_at must be a string");
            return Edit::kKeep;
          }
          schedule.dailyAt = body["daily_at"].asString();
        }
        if (body.isMember("keep")) {
          if (!body["keep"].isInt()) {
            refusal = jsonError(400, "keep must be an integer");
            return Edit::kKeep;
          }
          schedule.keep = body["keep"].asInt();
        }
        if (!isValidDailyAt(schedule.dailyAt)) {
          refusal = jsonError(400, "daily_at must be HH:MM or empty");
          return Edit::kKeep;
        }
        if (schedule.keep < 0) schedule.keep = 0;
        writeBackupSchedule(schedule, doc);
        return Edit::kStore;
      },
      options);
  if (refusal) return std::move(*refusal);
  switch (result.outcome) {
    case Changed::kStored:
    case Changed::kKept:
      break;
    case Changed::kMissing:
      return jsonError(503, "backups not configured on this server");
    case Changed::kOutdated:
      return outdatedAnswer("the backup settings");
    case Changed::kUnreadable:
      return jsonError(500, result.problem);
    case Changed::kFailed:
      return storeFailure(result.error, "cannot write backup.json");
  }
  Json::Value answer = scheduleJson(schedule);
  answer["schema_version"] = 1;
  return versionedResponse(answer, result.version);
}

Response handleForgetBackup(BackupService& backups, const Request& request) {
  if (auto refusal =
          removeSettingsDocument(backups.documents(), backupConfigPath(backups.dataDir()), request,
                                 "the backup settings", "cannot remove backup.json")) {
    return std::move(*refusal);
  }
  Json::Value answer(Json::objectValue);
  answer["schema_version"] = 1;
  answer["configured"] = false;
  return jsonResponse(answer);
}

Response handleStartBackup(BackupService& backups, const Request&) {
  std::string snapshot, err;
  switch (backups.startRequested(snapshot, err)) {
    case BackupService::Start::Started:
      break;
    case BackupService::Start::NotConfigured:
      return jsonError(503, err);
    case BackupService::Start::AlreadyRunning:
      return jsonError(409, err);
    case BackupService::Start::Failed:
      return jsonError(500, err);
  }
  Json::Value answer(Json::objectValue);
  answer["schema_version"] = 1;
  answer["snapshot"] = snapshot;
  answer["started"] = true;
  return jsonResponse(answer, 202);
}

Response handleListBackups(BackupService& backups, const Request& request) {
  if (!callerIsAdmin(request)) return jsonError(403, kAdminRequired);
  const fs::path& dataDir = backups.dataDir();
  // Settings that cannot be read are told, never shown as unset.
  if (const StoredDocument stored = backups.documents().read(backupConfigPath(dataDir));
      stored.state == StoredDocument::State::kUnreadable) {
    return jsonError(500, stored.problem);
  }
  Json::Value answer(Json::objectValue);
  answer["schema_version"] = 1;

  BackupSettings settings;
  std::string settingsErr;
  const bool configured = loadBackupSettings(dataDir, settings, &settingsErr);
  answer["configured"] = configured;
  // Settings that are there but lack a member, or hold one of another type,
  // configure nothing; the answer says what is wrong with them.
  if (!configured && settingsErr != kBackupsNotConfigured) answer["error"] = settingsErr;
  answer["running"] = backups.running();
  answer["bucket"] = configured ? settings.s3.bucket : "";
  answer["endpoint"] = configured ? settings.s3.endpoint : "";
  answer["prefix"] = configured ? settings.prefix : "";

  varn::S3Config build;
  answer["shared"] = configured && !settings.prefix.empty() &&
                     loadVarnStorageConfig(dataDir, build, nullptr) &&
                     build.bucket == settings.s3.bucket && build.endpoint == settings.s3.endpoint;

  // A result that backup-state.json could not take is the last one, unless
  // the file took a later one since (an offline run's).
  BackupState state, unrecorded;
  const bool recorded = loadBackupState(dataDir, state);
  const bool kept = backups.unrecordedResult(unrecorded) &&
                    (!recorded || unrecorded.finishedAt >= state.finishedAt);
  if (kept) state = unrecorded;
  if (recorded || kept) {
    Json::Value last(Json::objectValue);
    last["snapshot"] = state.snapshot;
    last["ok"] = state.ok;
    last["error"] = state.error;
    last["finished_at"] = state.finishedAt;
    answer["last"] = last;
  } else {
    answer["last"] = Json::Value(Json::nullValue);
  }

  // The schedule with the version of backup.json, which a change of the
  // schedule may name in If-Match.
  const StoredDocument stored = backups.documents().read(backupConfigPath(dataDir));
  BackupSchedule schedule;
  std::string scheduleErr;
  if (stored.state != StoredDocument::State::kRead ||
      !parseBackupSchedule(*stored.doc, schedule, &scheduleErr)) {
    schedule = {};
  }
  answer["schedule"] = scheduleJson(schedule);

  Json::Value snapshots(Json::arrayValue);
  if (configured) {
    std::string err;
    std::unique_ptr<varn::StorageProvider> store = openBackupStore(
        settings.s3, settings.keyFile, err, settings.prefix, engine::servingBucketLimits());
    if (store) {
      snapshots = snapshotList(*store, answer);
    } else {
      answer["error"] = err;
    }
  }
  answer["snapshots"] = snapshots;
  // A schedule that does not read is no schedule of "never" to show: the
  // answer says why, as the scheduler records it when it skips the day.
  if (!scheduleErr.empty()) {
    answer["error"] = answer.isMember("error") ? scheduleErr + "; " + answer["error"].asString()
                                               : Json::Value(scheduleErr);
  }
  if (stored.state == StoredDocument::State::kRead)
    return versionedResponse(answer, stored.version);
  return jsonResponse(answer);
}

}  // namespace server
