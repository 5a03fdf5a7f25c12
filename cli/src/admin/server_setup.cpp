// Setting a server up: encrypted backups, organisation sign-in (the
// provider and the mapping of its claims) and the bucket of its Varn builds.

#include "commands.h"
#include "server_requests.h"

namespace cli {

namespace {

// Takes the secret option; "-" reads it from standard input. False with the
// message printed.
bool takeSecret(Session& session, QStringList& args, const QString& option, QString& secret) {
  QString error;
  const QString typed = takeOption(args, option);
  // A missing option is not an error here: the secret comes back empty with true, and the caller
  // decides whether it needed one. False is kept for a secret that was given but could not be
  // obtained, and callers then return 1 without a further message.
  if (typed.isEmpty()) {
    secret.clear();
    return true;
  }
  // mid(2) drops the two dashes, so "--secret-key" is passed as "secret-key".
  if (secretArgument(typed, secret, error, option.mid(2))) return true;
  printError(session, error);
  return false;
}

// The bucket options, in this order, as the members of a settings body; the
// empty ones left out. False when the secret could not be read.
bool takeBucketOptions(Session& session, QStringList& args, QJsonObject& body) {
  // Maps what is typed to the member names of the body, as in "--access-key" to "access_key". The
  // secret is not in this table because it has to go through takeSecret, which can read it from
  // standard input and can fail.
  const struct {
    const char* option;
    const char* member;
  } options[] = {{"--endpoint", "endpoint"},
                 {"--region", "region"},
                 {"--bucket", "bucket"},
                 {"--access-key", "access_key"}};
  for (const auto& o : options) {
    const QString value = takeOption(args, QLatin1String(o.option));
    if (!value.isEmpty()) body[QLatin1String(o.member)] = value;
  }
  QString secret;
  // On false the body may already hold the other options, so a caller must give it up rather than
  // send it.
  if (!takeSecret(session, args, QStringLiteral("--secret-key"), secret)) return false;
  if (!secret.isEmpty()) body[QStringLiteral("secret_key")] = secret;
  return true;
}

// The region is left out of this test and therefore stays optional. Testing for presence is
// enough, since takeBucketOptions adds no empty values: a member that exists has text in it.
bool hasFullBucket(const QJsonObject& body) {
  for (const char* member : {"endpoint", "bucket", "access_key", "secret_key"}) {
    if (!body.contains(QLatin1String(member))) return false;
  }
  return true;
}

// The provider options of sso set and sso test.
bool takeProviderOptions(Session& session, QStringList& args, QJsonObject& body) {
  // Everything is taken out of args whether it is needed or not, so that the caller can treat what
  // remains as a usage error. Which options are required is also left to the caller, because set
  // and test differ in that.
  const QString issuer = takeOption(args, QStringLiteral("--issuer"));
  const QString clientId = takeOption(args, QStringLiteral("--client-id"));
  QString secret;
  if (!takeSecret(session, args, QStringLiteral("--client-secret"), secret)) return false;
  const QString scopes = takeOption(args, QStringLiteral("--scopes"));
  if (!scopes.isEmpty()) body[QStringLiteral("scopes")] = scopes;
  if (!issuer.isEmpty()) body[QStringLiteral("issuer")] = issuer;
  if (!clientId.isEmpty()) body[QStringLiteral("client_id")] = clientId;
  if (!secret.isEmpty()) body[QStringLiteral("client_secret")] = secret;
  return true;
}

// Confirmations that stay text under --json.
int confirm(Session& session, bool ok, const QString& line) {
  // The result 2 stands for a call that failed, as in the other commands here, while 1 is used for
  // input refused before its request is sent. No message is printed for the failure at this point.
  if (!ok) return 2;
  session.out() << line << '\n';
  return 0;
}

// An empty time means that no schedule is set, which is also what backupScheduleCmd sends for
// "off". A time of 03:00 gives "daily at 03:00 (server time)".
QString scheduleWords(const QString& dailyAt) {
  return dailyAt.isEmpty() ? QStringLiteral("off")
                           : QStringLiteral("daily at %1 (server time)").arg(dailyAt);
}

void printBackups(Session& session, const QString& server, const quillbeck::BackupsRecord& a) {
  if (!a.configured) {
    session.out() << "Backups are not configured on " << server
                  << " (on the server: quillbeckd backup init ...)\n";
    return;
  }
  session.out() << "Backup bucket: " << a.bucket;
  if (a.running) session.out() << "   (backup running)";
  session.out() << '\n';
  // Values below 1 mean that old snapshots are not pruned, so 0 reads ", no pruning" and 7 reads
  // ", keep 7". backupScheduleCmd words its answer by the same limit.
  const qint64 keep = a.schedule.keep;
  session.out() << "Schedule: " << scheduleWords(a.schedule.dailyAt)
                << (keep < 1 ? QStringLiteral(", no pruning")
                             : QStringLiteral(", keep %1").arg(keep))
                << '\n';
  // Unset when the answer tells of no last run; the line is then left out. A failed run can add
  // its error in brackets.
  if (a.last) {
    const quillbeck::BackupRunRecord& last = *a.last;
    session.out() << "Last: " << last.snapshot << "  " << (last.ok ? "ok" : "FAILED") << "  "
                  << last.finishedAt;
    if (!last.error.isEmpty()) session.out() << "  (" << last.error << ")";
    session.out() << '\n';
  }
  for (const quillbeck::SnapshotRecord& s : a.snapshots) {
    session.out() << "  " << s.name;
    // The file count is optional, and the byte count is shown only together with it. A snapshot
    // without a count is listed by name alone and still counts in the total below.
    if (s.files) {
      // Whole numbers, however large.
      session.out() << "  " << *s.files << " file(s), " << s.bytes << " bytes";
    }
    session.out() << '\n';
  }
  session.out() << a.snapshots.size() << " snapshot(s)\n";
  // Printed after the list and not instead of it, so snapshots that did arrive are still shown
  // beside the error.
  if (!a.error.isEmpty()) session.out() << "note: " << a.error << '\n';
}

// ---- sso ----

int ssoShow(Session& session, const QString& server) {
  return requestAs<quillbeck::SsoConfigRecord>(
      session, server, quillbeck::api::ssoConfig(), {}, [&](const quillbeck::SsoConfigRecord& a) {
        if (!a.configured) {
          session.out() << "SSO: not configured on " << server << '\n';
          return;
        }
        session.out() << "SSO on " << server << ":\n"
                      << "  issuer:    " << a.issuer << '\n'
                      << "  client id: " << a.clientId << '\n'
                      << "  scopes:    " << a.scopes << '\n'
                      << "  secret:    " << (a.secretSet ? "set" : "missing") << '\n';
      });
}

// Serves both sso set and sso test. They share the options and the two lines of output, but differ
// in what must be given, in the request and in the record that comes back.
int ssoProvider(Session& session, const QString& server, QStringList& args, bool set) {
  QJsonObject body;
  if (!takeProviderOptions(session, args, body)) return 1;
  if (!args.isEmpty()) return printUsage(session);
  // Only set insists on issuer, client id and secret; scopes may be missing for both. A test is
  // sent with whatever was typed, even with an empty body.
  if (set &&
      !(body.contains(QStringLiteral("issuer")) && body.contains(QStringLiteral("client_id")) &&
        body.contains(QStringLiteral("client_secret")))) {
    printError(session, QStringLiteral("sso set needs --issuer --client-id --client-secret"));
    return 1;
  }
  // The two answers are different record types, so this takes the two strings they have in common
  // instead of a record. That keeps the layout in one place.
  const auto print = [&](const QString& issuer, const QString& signIn) {
    session.out() << (set ? "SSO configured: " : "Provider reachable: ") << issuer << '\n'
                  << "  sign-in at " << signIn << '\n';
  };
  if (set) {
    return requestAs<quillbeck::SsoConfigRecord>(
        session, server, quillbeck::api::saveSsoConfig(body), QStringLiteral("sso set"),
        [&](const quillbeck::SsoConfigRecord& a) { print(a.issuer, a.authorizationEndpoint); });
  }
  return requestAs<quillbeck::SsoTestRecord>(
      session, server, quillbeck::api::testSsoConfig(body), QStringLiteral("sso test"),
      [&](const quillbeck::SsoTestRecord& a) { print(a.issuer, a.authorizationEndpoint); });
}

void printMapping(Session& session, const QString& server, const quillbeck::SsoMappingRecord& a) {
  const quillbeck::SsoMappingRules& m = a.mapping;
  session.out() << "SSO mapping on " << server
                << (a.configured ? "" : " (provider not set - defaults)") << ":\n"
                << "  claims:       roles=" << m.rolesClaim << "  groups=" << m.groupsClaim << '\n'
                << "  default role: " << m.defaultRole << '\n';
  // The rows refer to the maps inside the answer without copying them. QMap runs through its keys
  // in ascending order, so the entries come out sorted, and an empty map prints its "(none)" line
  // instead.
  const struct {
    const QMap<QString, QString>& entries;
    const char* none;
    const char* prefix;
  } lists[] = {{m.roles, "  roles:        (none)\n", "  role   "},
               {m.groups, "  groups:       (none)\n", "  group  "}};
  for (const auto& list : lists) {
    if (list.entries.isEmpty()) session.out() << list.none;
    for (auto it = list.entries.begin(); it != list.entries.end(); ++it) {
      session.out() << list.prefix << it.key() << " -> " << it.value() << '\n';
    }
  }
}

// A claim-value map as a JSON object.
QJsonObject mapObject(const QMap<QString, QString>& entries) {
  QJsonObject out;
  for (auto it = entries.begin(); it != entries.end(); ++it) out[it.key()] = it.value();
  return out;
}

// sso map: list, or one change written back as the whole mapping.
int ssoMap(Session& session, const QString& server, QStringList& args) {
  if (args.isEmpty()) return printUsage(session);
  const QString word = args.takeFirst();
  QString rolesClaim, groupsClaim;
  // These options are taken for "claims" alone. After another word they stay in args, where they
  // upset the argument counts below and lead to the usage text.
  if (word == QLatin1String("claims")) {
    rolesClaim = takeOption(args, QStringLiteral("--roles"));
    groupsClaim = takeOption(args, QStringLiteral("--groups"));
  }
  quillbeck::SsoMappingRecord current;
  QJsonObject answer;
  // The current mapping is read for every word, because a change is made to a copy of it. An
  // unknown word is therefore rejected only after this read. The raw answer is kept as well, for
  // the list under --json.
  if (!restCallAs(session, server, quillbeck::api::ssoMapping(), {}, current, nullptr, &answer)) {
    return 2;
  }
  if (word == QLatin1String("list")) {
    if (!args.isEmpty()) return printUsage(session);
    return reportAnswer(session, true, answer, [&] { printMapping(session, server, current); });
  }

  // Written back as read, with the one change.
  QJsonObject mapping = current.mapping.json;
  QMap<QString, QString> roles = current.mapping.roles;
  QMap<QString, QString> groups = current.mapping.groups;
  // Assigning by key adds a new entry or replaces the one that is there. With admins -> admin
  // stored, "role devs publisher" gives admins -> admin and devs -> publisher, while "role admins
  // member" changes the first entry.
  if (word == QLatin1String("role") && args.size() == 2) {
    roles[args.at(0)] = args.at(1);
  } else if (word == QLatin1String("group") && args.size() == 2) {
    groups[args.at(0)] = args.at(1);
  } else if (word == QLatin1String("remove") && args.size() == 1) {
    // The name is looked for in both maps and removed from both, so a value mapped as a role and
    // as a group loses both entries. It is an error only when neither map has it, and nothing is
    // saved then.
    if (!roles.contains(args.at(0)) && !groups.contains(args.at(0))) {
      printError(session, QStringLiteral("'%1' is not mapped").arg(args.at(0)));
      return 1;
    }
    roles.remove(args.at(0));
    groups.remove(args.at(0));
  } else if (word == QLatin1String("default") && args.size() == 1) {
    mapping[QStringLiteral("default_role")] = args.at(0);
  } else if (word == QLatin1String("claims") && args.isEmpty() &&
             !(rolesClaim.isEmpty() && groupsClaim.isEmpty())) {
    // At least one claim name was given, as the condition above requires. The one that was not
    // given keeps the value that was read.
    if (!rolesClaim.isEmpty()) mapping[QStringLiteral("roles_claim")] = rolesClaim;
    if (!groupsClaim.isEmpty()) mapping[QStringLiteral("groups_claim")] = groupsClaim;
  } else {
    return printUsage(session);
  }
  // Both maps are written back after every kind of change, including one to the claims or the
  // default role, since the request carries the whole mapping.
  mapping[QStringLiteral("roles")] = mapObject(roles);
  mapping[QStringLiteral("groups")] = mapObject(groups);
  // Saved only over the mapping as it was read: a change someone made
  // meanwhile is never written over.
  quillbeck::ApiRequest save = quillbeck::api::saveSsoMapping(mapping);
  save.ifMatch = current.etag;
  bool ok = false;
  const QJsonObject saved = restCall(session, server, save, QStringLiteral("sso map"), ok);
  return reportAnswer(session, ok, saved, [&] { session.out() << "Mapping saved.\n"; });
}

// ---- storage ----

int storageShow(Session& session, const QString& server) {
  return requestAs<quillbeck::StorageRecord>(
      session, server, quillbeck::api::storage(), {}, [&](const quillbeck::StorageRecord& a) {
        if (!a.configured) {
          session.out() << "Build storage: not configured on " << server << '\n';
          return;
        }
        session.out() << "Build storage on " << server << ":\n"
                      << "  endpoint: " << a.endpoint << '\n'
                      << "  region:   " << a.region << '\n'
                      << "  bucket:   " << a.bucket << '\n'
                      << "  key:      " << a.accessKeyHint << '\n';
      });
}

int storageSetOrTest(Session& session, const QString& server, QStringList& args, bool set) {
  QJsonObject body;
  if (!takeBucketOptions(session, args, body)) return 1;
  if (!args.isEmpty()) return printUsage(session);
  // A full bucket is required for saving only. The test below has a looser rule, so the two checks
  // cannot be merged.
  if (set && !hasFullBucket(body)) {
    printError(session,
               QStringLiteral("storage set needs --endpoint --bucket --access-key --secret-key"));
    return 1;
  }
  // An empty body passes and tests the settings already saved. Once any bucket option is typed,
  // the endpoint has to be there too: "--bucket b" alone is refused here, while an endpoint alone
  // is sent on for the server to judge.
  if (!set && !body.isEmpty() && !body.contains(QStringLiteral("endpoint"))) {
    // Without an endpoint the server would test the saved settings instead,
    // and report them as the bucket typed here.
    printError(session, QStringLiteral("storage test of a bucket needs --endpoint"));
    session.out() << "  quillbeck storage test --endpoint <url> --bucket <b> --access-key <k> "
                     "--secret-key <s> [--region <r>] [--server <url>]\n";
    return 1;
  }
  const auto print = [&](const QString& bucket) {
    session.out() << (set ? "Build storage connected: bucket '" : "Bucket reachable: '") << bucket
                  << "'\n";
  };
  if (set) {
    return requestAs<quillbeck::StorageRecord>(
        session, server, quillbeck::api::saveStorage(body), QStringLiteral("storage set"),
        [&](const quillbeck::StorageRecord& a) { print(a.bucket); });
  }
  return requestAs<quillbeck::StorageTestRecord>(
      session, server, quillbeck::api::testStorage(body), QStringLiteral("storage test"),
      [&](const quillbeck::StorageTestRecord& a) { print(a.bucket); });
}

}  // namespace

int backupCmd(Session& session, QStringList args) {
  const QString server = resolveServer(session, args);
  if (server.isEmpty()) return 1;
  if (!args.isEmpty()) return printUsage(session);
  // The answer arrives when the backup has been started, not when it is done. The command
  // therefore reports the snapshot's name and points to the backups command for the outcome.
  return requestAs<quillbeck::BackupStartedRecord>(
      session, server, quillbeck::api::startBackup(), QStringLiteral("backup"),
      [&](const quillbeck::BackupStartedRecord& a) {
        session.out() << "Backup started: " << a.snapshot
                      << "  (runs on the server; 'quillbeck backups' shows the result)\n";
      });
}

int backupsCmd(Session& session, QStringList args) {
  const QString server = resolveServer(session, args);
  if (server.isEmpty()) return 1;
  if (!args.isEmpty()) return printUsage(session);
  return requestAs<quillbeck::BackupsRecord>(
      session, server, quillbeck::api::backups(), {},
      [&](const quillbeck::BackupsRecord& a) { printBackups(session, server, a); });
}

int backupScheduleCmd(Session& session, QStringList args) {
  const QString server = resolveServer(session, args);
  if (server.isEmpty()) return 1;
  const QString keepText = takeOption(args, QStringLiteral("--keep"));
  if (args.size() != 1) return printUsage(session);
  // "off" in any letter case becomes an empty string, which scheduleWords later prints as "off"
  // again. Other text is sent as typed, with no check of the time here. Since --keep was taken
  // before the count, the time is the single positional.
  QJsonObject body{{QStringLiteral("daily_at"),
                    args.at(0).compare(QLatin1String("off"), Qt::CaseInsensitive) == 0
                        ? QString()
                        : args.at(0)}};
  // Without --keep the member is left out of the body, which differs from sending 0: "--keep 0" is
  // a valid count and is sent. Text that parseCount rejects ends the command before any request.
  if (!keepText.isEmpty()) {
    bool valid = false;
    const int keep = parseCount(keepText, valid);
    if (!valid) {
      printError(session, QStringLiteral("--keep must be a number >= 0"));
      return 1;
    }
    body[QStringLiteral("keep")] = keep;
  }
  return requestAs<quillbeck::BackupScheduleRecord>(
      session, server, quillbeck::api::saveBackupConfig(body), QStringLiteral("backup schedule"),
      [&](const quillbeck::BackupScheduleRecord& a) {
        const qint64 keep = a.keep;
        session.out() << "Scheduled backups: " << scheduleWords(a.dailyAt)
                      << (keep < 1 ? QStringLiteral(", no pruning")
                                   : QStringLiteral(", keep %1 snapshot(s)").arg(keep))
                      << '\n';
      });
}

int backupInitCmd(Session& session, QStringList args) {
  const QString server = resolveServer(session, args);
  if (server.isEmpty()) return 1;
  const bool shared = takeFlag(args, QStringLiteral("--shared"));
  QJsonObject body;
  if (!takeBucketOptions(session, args, body)) return 1;
  if (!args.isEmpty()) return printUsage(session);
  // This relies on the body holding nothing but bucket options so far. The two checks together
  // leave two valid forms: --shared alone, or a full bucket without it.
  if (shared && !body.isEmpty()) {
    printError(session, QStringLiteral("--shared takes no bucket options"));
    return 1;
  }
  if (!shared && !hasFullBucket(body)) {
    printError(session,
               QStringLiteral(
                   "backup init needs --shared or --endpoint --bucket --access-key --secret-key"));
    return 1;
  }
  // Added after the checks, because a mode in the body would make it non-empty and cause every
  // --shared call to be refused above.
  body[QStringLiteral("mode")] = shared ? QStringLiteral("shared") : QStringLiteral("separate");
  return requestAs<quillbeck::BackupInitRecord>(
      session, server, quillbeck::api::initBackup(body), QStringLiteral("backup init"),
      [&](const quillbeck::BackupInitRecord& a) {
        // The key from the answer is printed here and not kept by this code. The prefix is named
        // only when there is one.
        session.out() << "Backups configured: bucket '" << a.bucket << "'";
        if (!a.prefix.isEmpty()) session.out() << " under " << a.prefix;
        session.out()
            << "\n\nEncryption key - shown ONCE. Without it every snapshot is unreadable; "
               "keep it in\n"
            << "your password manager now:\n\n  " << a.key << '\n';
      });
}

int backupForgetCmd(Session& session, QStringList args) {
  const QString server = resolveServer(session, args);
  if (server.isEmpty()) return 1;
  bool ok = false;
  restCall(session, server, quillbeck::api::forgetBackup(), QStringLiteral("backup forget"), ok);
  return confirm(session, ok,
                 QStringLiteral("Backup target forgotten on %1 (key file and snapshots untouched)")
                     .arg(server));
}

int ssoCmd(Session& session, QStringList args) {
  const QString server = resolveServer(session, args);
  if (server.isEmpty()) return 1;
  if (args.isEmpty()) return printUsage(session);
  const QString word = args.takeFirst();
  // The words map, set and test come before the check for leftover arguments, because they have
  // arguments of their own and check them themselves. Show and clear take none, so anything left
  // over after them gives the usage text, as an unknown word does.
  if (word == QLatin1String("map")) return ssoMap(session, server, args);
  if (word == QLatin1String("set")) return ssoProvider(session, server, args, true);
  if (word == QLatin1String("test")) return ssoProvider(session, server, args, false);
  if (!args.isEmpty()) return printUsage(session);
  if (word == QLatin1String("show")) return ssoShow(session, server);
  if (word == QLatin1String("clear")) {
    // Starts out false, so the confirmation is printed only if restCall reports success; otherwise
    // confirm returns 2.
    bool ok = false;
    restCall(session, server, quillbeck::api::clearSsoConfig(), QStringLiteral("sso clear"), ok);
    return confirm(session, ok, QStringLiteral("SSO cleared on %1").arg(server));
  }
  return printUsage(session);
}

int storageCmd(Session& session, QStringList args) {
  const QString server = resolveServer(session, args);
  if (server.isEmpty()) return 1;
  if (args.isEmpty()) return printUsage(session);
  // Taking the word out leaves its own arguments in args, which the handlers for init, set and
  // test receive by that same list. An unknown word falls through to the usage text at the end.
  const QString word = args.takeFirst();
  if (word == QLatin1String("init")) return storageInit(session, server, args);
  if (word == QLatin1String("show")) return storageShow(session, server);
  if (word == QLatin1String("set")) return storageSetOrTest(session, server, args, true);
  if (word == QLatin1String("test")) return storageSetOrTest(session, server, args, false);
  if (word == QLatin1String("forget")) {
    if (!args.isEmpty()) return printUsage(session);
    bool ok = false;
    restCall(session, server, quillbeck::api::forgetStorage(), QStringLiteral("storage forget"),
             ok);
    return confirm(session, ok, QStringLiteral("Build storage forgotten on %1").arg(server));
  }
  return printUsage(session);
}

}  // namespace cli
