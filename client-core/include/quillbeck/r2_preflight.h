// What the storage set-up checks before it changes anything (the account, the
// bucket name and whether it is free, the jurisdiction and the endpoint), the
// report of those checks, the Cloudflare API token of a command-line run, and
// the owner-only file that takes the CI credential.
#pragma once

#include <QList>
#include <QString>

#include "quillbeck/cloudflare_api.h"

namespace quillbeck {

// The environment variable that holds the Cloudflare API token.
inline constexpr char kCloudflareTokenEnv[] = "CLOUDFLARE_API_TOKEN";

struct R2Preflight {
  enum class Outcome {
    Ready,             // the report holds everything and the bucket is free
    BucketTaken,       // the report is complete; the name is taken
    SeveralAccounts,   // accounts lists them; choose one with its id
    NoAccount,         // the token sees no account
    BadBucketName,     // the name breaks a rule
    CloudflareFailed,  // the account or bucket list could not be read
  };
  Outcome outcome = Outcome::CloudflareFailed;
  QString message;                    // the error text of every outcome but Ready
  QList<CloudflareAccount> accounts;  // SeveralAccounts only
  QString accountId;
  QString accountName;  // when the account was looked up
  QString bucket;       // normalised, or suggested when none was wished
  QString jurisdiction;
  QString endpoint;
  bool singleToken = false;
  QString serverUrl;
};

// Checks the options' account, bucket and jurisdiction against Cloudflare
// without creating anything. True when the outcome is Ready.
bool r2Preflight(const R2SetupOptions& options, R2Preflight* report);

// The text to show for a report: the six report lines for Ready and
// BucketTaken, the account list for SeveralAccounts, else nothing.
QString r2PreflightText(const R2Preflight& report);

// The Cloudflare API token: the trimmed content of tokenFile when a path is
// given (even when empty), else the trimmed kCloudflareTokenEnv. False with
// "cannot read <path>" or the missing-token message.
bool readCloudflareToken(const QString& tokenFile, QString* token, QString* error);

// Writes the CI credential text of the result to path, owner-only from the
// first byte on, replacing whatever was there in one rename. False with the
// message that the storage is connected but the credential is lost.
bool writeR2CiCredentialFile(const QString& path, const R2SetupResult& result, QString* error);

}  // namespace quillbeck
