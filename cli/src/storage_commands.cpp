/*
 * Sets up a Cloudflare R2 bucket as a server's build storage, or without --yes only reports what a
 * preflight finds. storageInit reads the Cloudflare token, takes the options out of args and runs
 * the preflight, whose outcome either ends the command or lets it go on. With --yes the server's
 * token is released before the preflight, and the account and bucket that the preflight settled on
 * go into the set-up. The set-up ends by printing the CI credential or writing it to a file.
 */
#include "commands.h"
#include "quillbeck/r2_preflight.h"
#include "quillbeck/r2_setup.h"
#include "server_requests.h"

namespace cli {

namespace {

// Where a user who cannot let the set-up mint tokens learns to connect a
// bucket and its two keys by hand.
constexpr char kR2ByHandGuide[] = "https://quillbeck.dev/docs/storage/r2-by-hand";

struct StorageInitArgs {
  // Filled by storageInit itself, since the token is read before takeStorageInitOptions runs.
  QString tokenFile;
  QString accountId;
  QString bucket;
  // After parsing "eu", "us" or empty; empty stands for "none", not for an option left out.
  QString jurisdiction;
  bool singleToken = false;
  bool yes = false;
  QString ciSecretFile;
};

// The options after the token: false with the message of a bad jurisdiction.
bool takeStorageInitOptions(QStringList& args, StorageInitArgs& parsed, QString& error) {
  // Each take removes what it finds from args, so whatever remains is unknown to this command. An
  // option typed last without its value also remains, and the caller's check for leftovers turns
  // it into a usage error.
  parsed.accountId = takeOption(args, QStringLiteral("--account-id"));
  parsed.bucket = quillbeck::normalizeBucketName(takeOption(args, QStringLiteral("--bucket")));
  parsed.jurisdiction = takeOption(args, QStringLiteral("--jurisdiction")).trimmed().toLower();
  parsed.singleToken = takeFlag(args, QStringLiteral("--single-token"));
  parsed.yes = takeFlag(args, QStringLiteral("--yes"));
  parsed.ciSecretFile = takeOption(args, QStringLiteral("--ci-secret-file"));
  // The default must come before "none" is cleared: an absent option becomes "eu" and "none"
  // becomes empty. In the other order "none" would end up as "eu".
  if (parsed.jurisdiction.isEmpty()) parsed.jurisdiction = QStringLiteral("eu");
  if (parsed.jurisdiction == QLatin1String("none")) parsed.jurisdiction.clear();
  if (!parsed.jurisdiction.isEmpty() && parsed.jurisdiction != QLatin1String("eu") &&
      parsed.jurisdiction != QLatin1String("us")) {
    error = QStringLiteral("--jurisdiction takes eu, us or none");
    return false;
  }
  return true;
}

// The preflight's outcome as an exit code once its text and error are
// printed; -1 when the bucket is free and the report stands.
int reportPreflight(Session& session, const quillbeck::R2Preflight& report) {
  using Outcome = quillbeck::R2Preflight::Outcome;
  session.out() << quillbeck::r2PreflightText(report);
  session.out().flush();
  // Exit code 1 is for outcomes that another --account-id or --bucket can settle; the cases that
  // break share the 2 below.
  switch (report.outcome) {
    case Outcome::Ready:
      return -1;
    case Outcome::SeveralAccounts:
    case Outcome::BadBucketName:
    case Outcome::BucketTaken:
      printError(session, report.message);
      return 1;
    case Outcome::NoAccount:
    case Outcome::CloudflareFailed:
      break;
  }
  printError(session, report.message);
  return 2;
}

void printConnected(Session& session, const QString& server,
                    const quillbeck::R2SetupResult& result) {
  QTextStream& out = session.out();
  out << "\nBuild storage is connected on " << server << ":\n"
      << "  bucket:   " << result.bucket << '\n'
      << "  endpoint: " << result.endpoint << '\n';
  if (result.singleToken) {
    out << "  tokens:   one shared credential (" << result.serverKeyId << ")\n";
  } else {
    out << "  tokens:   server " << result.serverKeyId
        << (result.serverWrite ? " (read+write - backups share this bucket)" : " (read-only)")
        << ", CI " << result.ciTokenId << " (read+write)\n";
  }
}

// Expects options completed by the preflight and holding the released server token. Returns 0 once
// storage is connected and the CI credential handed over, else 2.
int runStorageSetup(Session& session, const quillbeck::R2SetupOptions& options,
                    const QString& ciSecretFile) {
  QTextStream& out = session.out();
  out << '\n';
  out.flush();
  quillbeck::R2SetupResult result;
  QString error;
  // Each step is flushed when announced, so its line is visible while the step runs.
  const bool ok = quillbeck::runR2Setup(options, &result, &error, [&](const QString& line) {
    out << "  " << line << " ...\n";
    out.flush();
  });
  if (!ok) {
    printError(session, error);
    if (result.permissionDenied) {
      out << "\nThat token may not create credentials. Either add 'API Tokens - Edit' (user "
             "scope) to it and run this again, or create the bucket and its two keys yourself "
             "and connect them:\n"
          << "  " << kR2ByHandGuide << '\n'
          << "  quillbeck storage set --endpoint <url> --bucket <b> --access-key <k> "
             "--secret-key <s>\n";
      out.flush();
    }
    // Checked apart from permissionDenied, as either can occur without the other; in JSON mode
    // this is a second error object.
    if (!result.leftovers.isEmpty()) {
      printError(session, QStringLiteral("could not undo everything - delete this by hand in "
                                         "Cloudflare: %1")
                              .arg(result.leftovers));
    }
    return 2;
  }
  printConnected(session, options.serverUrl, result);
  if (ciSecretFile.isEmpty()) {
    out << "\nCI credential - the ONLY time it is shown. Put these into your CI secrets:\n\n"
        << quillbeck::r2EnvFileText(result) << '\n';
    return 0;
  }
  if (!quillbeck::writeR2CiCredentialFile(ciSecretFile, result, &error)) {
    // Brings out the summary still buffered by printConnected ahead of the error: the bucket is
    // connected even though the command exits 2.
    out.flush();
    printError(session, error);
    return 2;
  }
  out << "\nCI credential written to " << ciSecretFile
      << " (owner-only). Quillbeck does not keep a copy.\n";
  return 0;
}

}  // namespace

int storageInit(Session& session, const QString& server, QStringList args) {
  // Matches the whole item, so --token-file passes.
  const qsizetype tokenAt = args.indexOf(QStringLiteral("--token"));
  if (tokenAt >= 0 && tokenAt + 1 < args.size()) {
    printError(session, QStringLiteral("refusing --token: a Cloudflare token on the command line "
                                       "lands in shell history and CI logs. Set "
                                       "CLOUDFLARE_API_TOKEN, or use --token-file <path>."));
    return 1;
  }
  StorageInitArgs parsed;
  parsed.tokenFile = takeOption(args, QStringLiteral("--token-file"));
  QString apiToken;
  QString error;
  // The token is read first: when that fails, a bad --jurisdiction goes unreported.
  if (!quillbeck::readCloudflareToken(parsed.tokenFile, &apiToken, &error) ||
      !takeStorageInitOptions(args, parsed, error)) {
    printError(session, error);
    return 1;
  }
  if (!args.isEmpty()) return printUsage(session);

  quillbeck::R2SetupOptions options;
  options.apiToken = apiToken;
  options.accountId = parsed.accountId;
  options.bucket = parsed.bucket;
  options.jurisdiction = parsed.jurisdiction;
  options.singleToken = parsed.singleToken;
  options.serverWrite = false;
  options.serverUrl = server;
  if (session.requestTimeoutMs > 0) options.timing.cloudflareMs = session.requestTimeoutMs;
  // The set-up calls the server last, after it has made the bucket and its
  // tokens: a token held back stops it before it starts.
  if (parsed.yes && !releasedToken(session, server, options.serverToken)) return 2;

  quillbeck::R2Preflight report;
  quillbeck::r2Preflight(options, &report);
  const int refused = reportPreflight(session, report);
  if (refused >= 0) return refused;
  if (!parsed.yes) {
    session.out() << "\nNothing was created. Re-run with --yes to create the bucket, mint the "
                     "credentials and save them to the server.\n";
    return 0;
  }
  // The account may not have been typed at all; the set-up must act on the same account and bucket
  // that were checked.
  options.accountId = report.accountId;
  options.bucket = report.bucket;
  return runStorageSetup(session, options, parsed.ciSecretFile);
}

}  // namespace cli
