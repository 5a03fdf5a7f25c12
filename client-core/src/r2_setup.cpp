/*
 * Creates an R2 bucket, mints access tokens for it and hands the server its credential, undoing
 * its own work when a later step fails. The steps run in a fixed order, account, bucket, tokens,
 * save, and share one RunState whose result record collects the ids as they come into being. The
 * roll-back reads that record to know what to delete, so an id must be in it before the next step
 * can fail. Failures up to the bucket's creation just report, as nothing has been made by then.
 */
#include "quillbeck/r2_setup.h"

#include <QElapsedTimer>
#include <QJsonObject>
#include <QStringList>
#include <QThread>

namespace quillbeck {

namespace {

// What one run knows besides its result record.
struct RunState {
  // References and pointers to what the caller owns: a RunState must not outlive the runR2Setup
  // call that builds it.
  const R2SetupOptions& options;
  R2SetupResult& result;
  QString* error;
  const R2Progress& progress;
  // Turns true only after Cloudflare confirmed the creation. The roll-back deletes the bucket on
  // this flag alone, so a bucket that was there before the run is never removed.
  bool bucketCreated = false;

  void say(const QString& line) const {
    if (progress) progress(line);
  }
  // Returns false, so a step can report and give up in one statement.
  bool fail(const QString& message) const {
    if (error) *error = message;
    return false;
  }
};

// For the bucket "builds" this is "builds-server", or "builds-shared" when CI uses the same token.
QString serverTokenName(const R2SetupResult& result) {
  return QStringLiteral("%1-%2").arg(
      result.bucket, result.singleToken ? QStringLiteral("shared") : QStringLiteral("server"));
}

QString ciTokenName(const R2SetupResult& result) {
  return QStringLiteral("%1-ci").arg(result.bucket);
}

// Deletes the tokens that were created (the CI token first, each id once) and,
// when keepServerSide is false, the bucket too; the deletions that failed are
// listed in leftovers. Their own errors are not reported beyond that list.
bool rollbackR2Setup(RunState& run, const QString& message, bool keepServerSide = false) {
  const QString apiToken = run.options.apiToken;
  QStringList ids;
  for (const QString& id : {run.result.ciTokenId, run.result.serverKeyId}) {
    // With a single token both fields hold the same id. Deleting it twice would fail the second
    // time and list a token as left over that is already gone.
    if (!id.isEmpty() && !ids.contains(id)) ids.append(id);
  }
  // The server still signs in with this key. In single-token mode the list is empty after this,
  // and no token is deleted.
  if (keepServerSide) ids.removeAll(run.result.serverKeyId);
  QStringList leftovers;
  // A failed deletion does not end the loop; the rest is still tried, so that as little as
  // possible stays behind.
  for (const QString& id : ids) {
    CloudflareError ignored;
    if (!deleteCloudflareToken(apiToken, id, &ignored, run.options.timing.cloudflareMs)) {
      leftovers.append(QStringLiteral("API token %1").arg(id));
    }
  }
  if (run.bucketCreated && !keepServerSide) {
    CloudflareError ignored;
    if (!deleteR2Bucket(apiToken, run.result.accountId, run.result.bucket, &ignored,
                        run.options.jurisdiction, run.options.timing.cloudflareMs)) {
      leftovers.append(QStringLiteral("bucket %1").arg(run.result.bucket));
    }
  }
  if (!leftovers.isEmpty()) run.result.leftovers = leftovers.join(QStringLiteral(", "));
  // The message is the cause of the roll-back, not the outcome of the deletions, and the return
  // value is false even if all of them worked.
  return run.fail(message);
}

// After a save that ran out of time the server may still have taken the
// credential: true when it now holds the new bucket at the new endpoint.
bool serverHoldsNewBucket(const RunState& run) {
  const QJsonObject storage = getServerJson(run.options, api::storage());
  // All three must match: the server may have been configured with other storage before this run.
  return storage.value(QStringLiteral("configured")).toBool() &&
         storage.value(QStringLiteral("bucket")).toString() == run.result.bucket &&
         storage.value(QStringLiteral("endpoint")).toString() == run.result.endpoint;
}

// Does nothing when the options named an account. Otherwise exactly one account must be visible,
// since picking among several would be a guess.
bool findAccount(RunState& run, CloudflareError& cf) {
  if (!run.result.accountId.isEmpty()) return true;
  run.say(QStringLiteral("Looking up your Cloudflare account"));
  QList<CloudflareAccount> accounts;
  if (!listCloudflareAccounts(run.options.apiToken, &accounts, &cf,
                              run.options.timing.cloudflareMs)) {
    return run.fail(cf.message);
  }
  if (accounts.isEmpty()) return run.fail(QStringLiteral("that token sees no Cloudflare account"));
  if (accounts.size() > 1) {
    return run.fail(QStringLiteral("that token sees %1 Cloudflare accounts - choose one first")
                        .arg(accounts.size()));
  }
  run.result.accountId = accounts.first().id;
  run.result.accountName = accounts.first().name;
  return true;
}

// Checks name and listing anew instead of relying on an earlier r2Preflight, whose answer may be
// out of date by now.
bool createFreeBucket(RunState& run, CloudflareError& cf) {
  R2SetupResult& r = run.result;
  r.bucket = normalizeBucketName(run.options.bucket);
  if (r.bucket.isEmpty()) r.bucket = randomBucketName();
  const QString rule = checkBucketName(r.bucket);
  if (!rule.isEmpty()) return run.fail(QStringLiteral("bucket name '%1': %2").arg(r.bucket, rule));

  run.say(QStringLiteral("Checking whether '%1' is free").arg(r.bucket));
  QStringList names;
  if (!listR2Buckets(run.options.apiToken, r.accountId, &names, &cf, run.options.jurisdiction,
                     run.options.timing.cloudflareMs)) {
    return run.fail(cf.message);
  }
  if (names.contains(r.bucket, Qt::CaseSensitive)) {
    return run.fail(
        QStringLiteral("a bucket named '%1' already exists in this Cloudflare account. Quillbeck "
                       "will not write into a bucket it did not create - choose another name.")
            .arg(r.bucket));
  }
  r.endpoint = r2Endpoint(r.accountId, run.options.jurisdiction);

  run.say(QStringLiteral("Creating the bucket '%1'").arg(r.bucket));
  if (!createR2Bucket(run.options.apiToken, r.accountId, r.bucket, run.options.jurisdiction, &cf,
                      run.options.timing.cloudflareMs)) {
    // Listing and creating are two calls, so the name can be taken in between. That case gets its
    // own advice, and as bucketCreated is still false the other bucket is left alone.
    if (cf.code == 10004) {
      return run.fail(
          QStringLiteral("the bucket '%1' appeared in this account a moment ago - run again with "
                         "a different name")
              .arg(r.bucket));
    }
    return run.fail(cf.message);
  }
  // From here on a failure has to go through rollbackR2Setup, not just fail.
  run.bucketCreated = true;
  return true;
}

// Mints the server's token and CI's (or the one shared token); the values
// stay in the caller's locals only.
bool mintTokens(RunState& run, CloudflareError& cf, QString* serverValue) {
  const R2SetupOptions& o = run.options;
  R2SetupResult& r = run.result;
  bool shared = false;
  // The server is asked about its backups only when neither option has already settled that its
  // key can write.
  if (!o.singleToken && !o.serverWrite) {
    shared = getServerJson(o, api::backups()).value(QStringLiteral("shared")).toBool();
    if (shared) {
      run.say(QStringLiteral(
          "Backups on this server share the build bucket, so its key needs write access"));
    }
  }
  // The server's key is read-only only if all three are false. Backups that share the bucket must
  // be able to write to it.
  r.serverWrite = o.singleToken || shared || o.serverWrite;

  if (o.singleToken) {
    run.say(QStringLiteral("Creating one access token for the server and CI"));
  } else if (r.serverWrite) {
    run.say(QStringLiteral("Creating the server's read+write access token"));
  } else {
    run.say(QStringLiteral("Creating the server's read-only access token"));
  }
  if (!createR2Token(o.apiToken, r.accountId, serverTokenName(r), r.bucket, o.jurisdiction,
                     r.serverWrite, &r.serverKeyId, serverValue, &cf, o.timing.cloudflareMs)) {
    // The error text alone does not tell a caller that the API token lacks a right, so the flag is
    // passed on separately.
    r.permissionDenied = cf.permissionDenied;
    return rollbackR2Setup(run, cf.message);
  }

  if (o.singleToken) {
    // Equal ids mark the token as shared, which the roll-back relies on to delete it once.
    r.ciTokenId = r.serverKeyId;
    r.ciAccessKey = r.serverKeyId;
    r.ciSecretKey = r2SecretKey(*serverValue);
    return true;
  }
  run.say(QStringLiteral("Creating CI's read+write access token"));
  QString ciValue;
  // CI uploads builds, so its token is made with write access whatever the server's key got.
  if (!createR2Token(o.apiToken, r.accountId, ciTokenName(r), r.bucket, o.jurisdiction, true,
                     &r.ciTokenId, &ciValue, &cf, o.timing.cloudflareMs)) {
    r.permissionDenied = cf.permissionDenied;
    return rollbackR2Setup(run, cf.message);
  }
  r.ciAccessKey = r.ciTokenId;
  r.ciSecretKey = r2SecretKey(ciValue);
  return true;
}

// Saves the server's credential; a fresh R2 credential is refused (HTTP 400)
// until Cloudflare has activated it, so such refusals are retried (every 2 s
// for 30 s by default), counted from before the first attempt.
bool saveOnServer(RunState& run, const QString& serverValue) {
  const R2SetupOptions& o = run.options;
  R2SetupResult& r = run.result;
  run.say(QStringLiteral("Saving the credential to %1 (it probes the bucket)").arg(o.serverUrl));
  const QString secret = r2SecretKey(serverValue);
  QElapsedTimer stopwatch;
  stopwatch.start();
  QString lastError;
  bool badRequest = false;
  bool timedOut = false;
  bool announced = false;
  for (;;) {
    if (putServerStorage(o, r, r.serverKeyId, secret, &lastError, &badRequest, &timedOut)) {
      return true;
    }
    // Only a refusal marked as a bad request is worth repeating; other errors end the loop at
    // once.
    if (!badRequest || stopwatch.elapsed() >= o.timing.activationWaitMs) break;
    if (!announced) {
      run.say(QStringLiteral("Waiting for Cloudflare to activate the new credential"));
      announced = true;
    }
    // Blocks the calling thread. If the attempts themselves took no time, the default 2 s and 30 s
    // would start them at 0, 2 and so on up to 28 s, and the check after the last pause would stop
    // the one at 30 s.
    QThread::msleep(o.timing.activationRetryMs);
    // No attempt starts once the time is up.
    if (stopwatch.elapsed() >= o.timing.activationWaitMs) break;
  }
  // Rolling back in full here would delete the bucket and key the server is already using. Only a
  // separate CI token is removed, and the run still counts as failed because no CI credential
  // comes of it.
  if (timedOut && serverHoldsNewBucket(run)) {
    return rollbackR2Setup(
        run,
        QStringLiteral("the storage is connected: %1 now uses the bucket '%2', but the set-up "
                       "did not confirm in time, so no CI credential is handed out - create "
                       "one for this bucket in Cloudflare")
            .arg(o.serverUrl, r.bucket),
        true);
  }
  return rollbackR2Setup(run, lastError);
}

}  // namespace

bool runR2Setup(const R2SetupOptions& options, R2SetupResult* result, QString* error,
                const R2Progress& progress) {
  R2SetupResult own;
  // Without a result from the caller the run works on a local record, since the roll-back needs
  // the ids either way.
  RunState run{options, result ? *result : own, error, progress};
  // The roll-back deletes the token ids of the record: ids left in it by an
  // earlier run must not count as this run's.
  run.result = R2SetupResult{};
  run.result.jurisdiction = options.jurisdiction;
  run.result.singleToken = options.singleToken;
  run.result.accountId = options.accountId;

  CloudflareError cf;
  if (!findAccount(run, cf) || !createFreeBucket(run, cf)) return false;
  // Held only for the length of this call: mintTokens fills it and saveOnServer derives the secret
  // from it.
  QString serverValue;
  // Both steps roll back by themselves before returning false, so no clean-up follows here.
  if (!mintTokens(run, cf, &serverValue) || !saveOnServer(run, serverValue)) return false;
  run.say(QStringLiteral("Done"));
  return true;
}

}  // namespace quillbeck
