/*
 * Checks whether a new R2 bucket can be set up with the given options, using only listing calls to
 * Cloudflare, and words the result for the person. The report is filled step by step, account
 * first, then bucket name, then endpoint, and a failed check ends the run with its outcome and
 * message while keeping what was found so far. The helpers at the end obtain the API token
 * beforehand and write out CI's credential after a set-up.
 */
#include "quillbeck/r2_preflight.h"

#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include "varn/fileio.h"

namespace quillbeck {

namespace {

// Returns false so that a check can end the run in one return statement.
bool stop(R2Preflight* report, R2Preflight::Outcome outcome, const QString& message) {
  report->outcome = outcome;
  report->message = message;
  return false;
}

}  // namespace

// report must not be null. It is reset first, so nothing from an earlier check survives in it.
bool r2Preflight(const R2SetupOptions& options, R2Preflight* report) {
  *report = R2Preflight{};
  report->accountId = options.accountId;
  report->jurisdiction = options.jurisdiction;
  report->singleToken = options.singleToken;
  report->serverUrl = options.serverUrl;
  CloudflareError cf;
  // An account id passed in is taken without a lookup, and accountName then stays empty.
  if (report->accountId.isEmpty()) {
    QList<CloudflareAccount> accounts;
    if (!listCloudflareAccounts(options.apiToken, &accounts, &cf, options.timing.cloudflareMs)) {
      return stop(report, R2Preflight::Outcome::CloudflareFailed,
                  QStringLiteral("Cloudflare: %1").arg(cf.message));
    }
    if (accounts.isEmpty()) {
      return stop(report, R2Preflight::Outcome::NoAccount,
                  QStringLiteral("that token sees no Cloudflare account - check it was created for "
                                 "the right account"));
    }
    if (accounts.size() > 1) {
      // The choices are kept in the report because r2PreflightText lists them for this outcome.
      report->accounts = accounts;
      return stop(report, R2Preflight::Outcome::SeveralAccounts,
                  QStringLiteral("pass --account-id <id> to choose one"));
    }
    report->accountId = accounts.first().id;
    report->accountName = accounts.first().name;
  }

  report->bucket = normalizeBucketName(options.bucket);
  // The drawn name exists only in this report. runR2Setup reads the bucket from its own options
  // and would draw another, so the reported name has to be put there to be the one created.
  if (report->bucket.isEmpty()) report->bucket = randomBucketName();
  // checkBucketName gives the broken rule, or an empty text for a usable name. A bad name ends
  // here, before the buckets are listed.
  const QString rule = checkBucketName(report->bucket);
  if (!rule.isEmpty()) {
    return stop(report, R2Preflight::Outcome::BadBucketName,
                QStringLiteral("bucket name '%1': %2").arg(report->bucket, rule));
  }

  QStringList names;
  if (!listR2Buckets(options.apiToken, report->accountId, &names, &cf, options.jurisdiction,
                     options.timing.cloudflareMs)) {
    return stop(report, R2Preflight::Outcome::CloudflareFailed,
                QStringLiteral("Cloudflare: %1").arg(cf.message));
  }
  // Set before the name is looked up in the list, as the text for a taken bucket shows the
  // endpoint as well.
  report->endpoint = r2Endpoint(report->accountId, report->jurisdiction);
  if (names.contains(report->bucket, Qt::CaseSensitive)) {
    return stop(report, R2Preflight::Outcome::BucketTaken,
                QStringLiteral("a bucket named '%1' already exists in this account. Quillbeck will "
                               "not write into a bucket it did not create - choose another name.")
                    .arg(report->bucket));
  }
  report->outcome = R2Preflight::Outcome::Ready;
  report->message.clear();
  return true;
}

// Gives an empty text for the outcomes whose message says it all. The full summary is limited to
// Ready and BucketTaken, the two outcomes reached with account, bucket and endpoint all filled in.
QString r2PreflightText(const R2Preflight& report) {
  using Outcome = R2Preflight::Outcome;
  if (report.outcome == Outcome::SeveralAccounts) {
    QString text = QStringLiteral("This token sees %1 accounts:\n").arg(report.accounts.size());
    for (const CloudflareAccount& account : report.accounts) {
      text += QStringLiteral("  %1  %2\n").arg(account.id, account.name);
    }
    return text;
  }
  if (report.outcome != Outcome::Ready && report.outcome != Outcome::BucketTaken) return {};
  QString text = QStringLiteral("Cloudflare account: ") + report.accountId;
  if (!report.accountName.isEmpty()) text += QStringLiteral("  (%1)").arg(report.accountName);
  text += QLatin1Char('\n');
  text += QStringLiteral("Bucket:             ") + report.bucket +
          (report.outcome == Outcome::BucketTaken ? QStringLiteral("   ALREADY EXISTS")
                                                  : QStringLiteral("   available")) +
          QLatin1Char('\n');
  text += QStringLiteral("Jurisdiction:       ") +
          (report.jurisdiction.isEmpty()
               ? QStringLiteral("none")
               : report.jurisdiction + QStringLiteral("   (cannot be changed later)")) +
          QLatin1Char('\n');
  text += QStringLiteral("S3 endpoint:        ") + report.endpoint + QLatin1Char('\n');
  text +=
      QStringLiteral("Credentials:        ") +
      (report.singleToken ? QStringLiteral("one token for the server and CI (fine for a demo)")
                          : QStringLiteral("two tokens - one for the server, read+write for CI")) +
      QLatin1Char('\n');
  text += QStringLiteral("Server to configure: ") + report.serverUrl + QLatin1Char('\n');
  return text;
}

// A token file takes precedence over the environment variable. A blank file is an error even when
// the variable is set, because its content replaces the value read before. Trimming drops the line
// break that editors leave at the end.
bool readCloudflareToken(const QString& tokenFile, QString* token, QString* error) {
  QString value = QString::fromLocal8Bit(qgetenv(kCloudflareTokenEnv)).trimmed();
  if (!tokenFile.isEmpty()) {
    QFile file(tokenFile);
    if (QFileInfo(tokenFile).isDir() || !file.open(QIODevice::ReadOnly | QIODevice::Text)) {
      if (error) *error = QStringLiteral("cannot read %1").arg(tokenFile);
      return false;
    }
    value = QString::fromUtf8(file.readAll()).trimmed();
  }
  // Covers both sources: an unset variable with no file named, and a file holding nothing but
  // white space.
  if (value.isEmpty()) {
    if (error) {
      *error = QStringLiteral(
          "no Cloudflare API token: set CLOUDFLARE_API_TOKEN or pass --token-file <path>. The "
          "token needs 'API Tokens - Edit' (user) and 'Workers R2 Storage - Edit' (account).");
    }
    return false;
  }
  if (token) *token = value;
  return true;
}

// Runs after the storage is connected, so false means only that the file was not written; nothing
// on the server or at Cloudflare is undone.
bool writeR2CiCredentialFile(const QString& path, const R2SetupResult& result, QString* error) {
  const QByteArray text = r2EnvFileText(result).toUtf8();
  // The view points into text, which has to outlive this call.
  if (!varn::writeSecretFile(path.toStdString(), std::string_view(text.constData(), text.size()))) {
    if (error) {
      *error = QStringLiteral(
                   "storage is connected, but the CI credential could not be written to %1 - it "
                   "cannot be shown again; mint a new one with 'storage init' on a fresh bucket if "
                   "you lose it")
                   .arg(path);
    }
    return false;
  }
  return true;
}

}  // namespace quillbeck
