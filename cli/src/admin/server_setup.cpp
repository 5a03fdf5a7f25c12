// Setting a server up: encrypted backups, organisation sign-in (the
// provider and the mapping of its claims) and the bucket of its Varn builds.
#include <QJsonArray>

#include "commands.h"
#include "server_requests.h"

namespace cli {

namespace {

// Takes the secret option; "-" reads it from standard input. False with the
// message printed.
bool takeSecret(Session& session, QStringList& args, const QString& option, QString& secret) {
  QString error;
  const QString typed = takeOption(args, option);
  if (typed.isEmpty()) {
    secret.clear();
    return true;
  }
  if (secretArgument(typed, secret, error, option.mid(2))) return true;
  printError(session, error);
  return false;
}

// The bucket options, in this order, as the members of a settings body; the
// empty ones left out. False when the secret could not be read.
bool takeBucketOptions(Session& session, QStringList& args, QJsonObject& body) {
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
  if (!takeSecret(session, args, QStringLiteral("--secret-key"), secret)) return false;
  if (!secret.isEmpty()) body[QStringLiteral("secret_key")] = secret;
  return true;
}

bool hasFullBucket(const QJsonObject& body) {
  for (const char* member : {"endpoint", "bucket", "access_key", "secret_key"}) {
    if (!body.contains(QLatin1String(member))) return false;
  }
  return true;
}

// The provider options of sso set and sso test.
bool takeProviderOptions(Session& session, QStringList& args, QJsonObject& body) {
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
  if (!ok) return 2;
  session.out() << line << '\n';
  return 0;
}

QString scheduleWords(const QString& dailyAt) {
  return dailyAt.isEmpty() ? QStringLiteral("off")
                           : QStringLiteral("daily at %1 (server time)").arg(dailyAt);
}

void printBackups(Session& session, const QString& server, const QJsonObject& a) {
  if (!a.value(QStringLiteral("configured")).toBool()) {
    session.out() << "Backups are not configured on " << server
                  << " (on the server: quillbeckd backup init ...)\n";
    return;
  }
  session.out() << "Backup bucket: " << textOf(a, "bucket");
  if (a.value(QStringLiteral("running")).toBool()) session.out() << "   (backup running)";
  session.out() << '\n';
  const QJsonObject schedule = a.value(QStringLiteral("schedule")).toObject();
  const int keep = schedule.value(QStringLiteral("keep")).toInt();
  session.out() << "Schedule: " << scheduleWords(textOf(schedule, "daily_at"))
                << (keep < 1 ? QStringLiteral(", no pruning")
                             : QStringLiteral(", keep %1").arg(keep))
                << '\n';
  if (a.value(QStringLiteral("last")).isObject()) {
    const QJsonObject last = a.value(QStringLiteral("last")).toObject();
    session.out() << "Last: " << textOf(last, "snapshot") << "  "
                  << (last.value(QStringLiteral("ok")).toBool() ? "ok" : "FAILED") << "  "
                  << textOf(last, "finished_at");
    const QString error = textOf(last, "error");
    if (!error.isEmpty()) session.out() << "  (" << error << ")";
    session.out() << '\n';
  }
  const QJsonArray snapshots = a.value(QStringLiteral("snapshots")).toArray();
  for (const QJsonValue& v : snapshots) {
    const QJsonObject s = v.toObject();
    session.out() << "  " << textOf(s, "name");
    if (s.contains(QStringLiteral("files"))) {
      // Whole numbers, however large.
      session.out() << "  " << s.value(QStringLiteral("files")).toInteger() << " file(s), "
                    << s.value(QStringLiteral("bytes")).toInteger() << " bytes";
    }
    session.out() << '\n';
  }
  session.out() << snapshots.size() << " snapshot(s)\n";
  const QString error = textOf(a, "error");
  if (!error.isEmpty()) session.out() << "note: " << error << '\n';
}

// ---- sso ----

int ssoShow(Session& session, const QString& server) {
  bool ok = false;
  const QJsonObject a = restCall(session, server, quillbeck::api::ssoConfig(), {}, ok);
  return reportAnswer(session, ok, a, [&] {
    if (!a.value(QStringLiteral("configured")).toBool()) {
      session.out() << "SSO: not configured on " << server << '\n';
      return;
    }
    session.out() << "SSO on " << server << ":\n"
                  << "  issuer:    " << textOf(a, "issuer") << '\n'
                  << "  client id: " << textOf(a, "client_id") << '\n'
                  << "  scopes:    " << textOf(a, "scopes") << '\n'
                  << "  secret:    "
                  << (a.value(QStringLiteral("secret_set")).toBool() ? "set" : "missing") << '\n';
  });
}

int ssoProvider(Session& session, const QString& server, QStringList& args, bool set) {
  QJsonObject body;
  if (!takeProviderOptions(session, args, body)) return 1;
  if (!args.isEmpty()) return printUsage(session);
  if (set &&
      !(body.contains(QStringLiteral("issuer")) && body.contains(QStringLiteral("client_id")) &&
        body.contains(QStringLiteral("client_secret")))) {
    printError(session, QStringLiteral("sso set needs --issuer --client-id --client-secret"));
    return 1;
  }
  bool ok = false;
  const QJsonObject a = set ? restCall(session, server, quillbeck::api::saveSsoConfig(body),
                                       QStringLiteral("sso set"), ok)
                            : restCall(session, server, quillbeck::api::testSsoConfig(body),
                                       QStringLiteral("sso test"), ok);
  return reportAnswer(session, ok, a, [&] {
    session.out() << (set ? "SSO configured: " : "Provider reachable: ") << textOf(a, "issuer")
                  << '\n'
                  << "  sign-in at " << textOf(a, "authorization_endpoint") << '\n';
  });
}

void printMapping(Session& session, const QString& server, const QJsonObject& a) {
  const QJsonObject m = a.value(QStringLiteral("mapping")).toObject();
  session.out() << "SSO mapping on " << server
                << (a.value(QStringLiteral("configured")).toBool()
                        ? ""
                        : " (provider not set - defaults)")
                << ":\n"
                << "  claims:       roles=" << textOf(m, "roles_claim")
                << "  groups=" << textOf(m, "groups_claim") << '\n'
                << "  default role: " << textOf(m, "default_role") << '\n';
  const struct {
    const char* key;
    const char* none;
    const char* prefix;
  } lists[] = {{"roles", "  roles:        (none)\n", "  role   "},
               {"groups", "  groups:       (none)\n", "  group  "}};
  for (const auto& list : lists) {
    const QJsonObject entries = m.value(QLatin1String(list.key)).toObject();
    if (entries.isEmpty()) session.out() << list.none;
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      session.out() << list.prefix << it.key() << " -> " << it.value().toString() << '\n';
    }
  }
}

// sso map: list, or one change written back as the whole mapping.
int ssoMap(Session& session, const QString& server, QStringList& args) {
  if (args.isEmpty()) return printUsage(session);
  const QString word = args.takeFirst();
  QString rolesClaim, groupsClaim;
  if (word == QLatin1String("claims")) {
    rolesClaim = takeOption(args, QStringLiteral("--roles"));
    groupsClaim = takeOption(args, QStringLiteral("--groups"));
  }
  bool ok = false;
  const QJsonObject current = restCall(session, server, quillbeck::api::ssoMapping(), {}, ok);
  if (!ok) return 2;
  if (word == QLatin1String("list")) {
    if (!args.isEmpty()) return printUsage(session);
    return reportAnswer(session, ok, current, [&] { printMapping(session, server, current); });
  }

  QJsonObject mapping = current.value(QStringLiteral("mapping")).toObject();
  QJsonObject roles = mapping.value(QStringLiteral("roles")).toObject();
  QJsonObject groups = mapping.value(QStringLiteral("groups")).toObject();
  if (word == QLatin1String("role") && args.size() == 2) {
    roles[args.at(0)] = args.at(1);
  } else if (word == QLatin1String("group") && args.size() == 2) {
    groups[args.at(0)] = args.at(1);
  } else if (word == QLatin1String("remove") && args.size() == 1) {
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
    if (!rolesClaim.isEmpty()) mapping[QStringLiteral("roles_claim")] = rolesClaim;
    if (!groupsClaim.isEmpty()) mapping[QStringLiteral("groups_claim")] = groupsClaim;
  } else {
    return printUsage(session);
  }
  mapping[QStringLiteral("roles")] = roles;
  mapping[QStringLiteral("groups")] = groups;
  const QJsonObject saved = restCall(session, server, quillbeck::api::saveSsoMapping(mapping),
                                     QStringLiteral("sso map"), ok);
  return reportAnswer(session, ok, saved, [&] { session.out() << "Mapping saved.\n"; });
}

// ---- storage ----

int storageShow(Session& session, const QString& server) {
  bool ok = false;
  const QJsonObject a = restCall(session, server, quillbeck::api::storage(), {}, ok);
  return reportAnswer(session, ok, a, [&] {
    if (!a.value(QStringLiteral("configured")).toBool()) {
      session.out() << "Build storage: not configured on " << server << '\n';
      return;
    }
    session.out() << "Build storage on " << server << ":\n"
                  << "  endpoint: " << textOf(a, "endpoint") << '\n'
                  << "  region:   " << textOf(a, "region") << '\n'
                  << "  bucket:   " << textOf(a, "bucket") << '\n'
                  << "  key:      " << textOf(a, "access_key_hint") << '\n';
  });
}

int storageSetOrTest(Session& session, const QString& server, QStringList& args, bool set) {
  QJsonObject body;
  if (!takeBucketOptions(session, args, body)) return 1;
  if (!args.isEmpty()) return printUsage(session);
  if (set && !hasFullBucket(body)) {
    printError(session,
               QStringLiteral("storage set needs --endpoint --bucket --access-key --secret-key"));
    return 1;
  }
  if (!set && !body.isEmpty() && !body.contains(QStringLiteral("endpoint"))) {
    // Without an endpoint the server would test the saved settings instead,
    // and report them as the bucket typed here.
    printError(session, QStringLiteral("storage test of a bucket needs --endpoint"));
    session.out() << "  quillbeck storage test --endpoint <url> --bucket <b> --access-key <k> "
                     "--secret-key <s> [--region <r>] [--server <url>]\n";
    return 1;
  }
  bool ok = false;
  const QJsonObject a = set ? restCall(session, server, quillbeck::api::saveStorage(body),
                                       QStringLiteral("storage set"), ok)
                            : restCall(session, server, quillbeck::api::testStorage(body),
                                       QStringLiteral("storage test"), ok);
  return reportAnswer(session, ok, a, [&] {
    session.out() << (set ? "Build storage connected: bucket '" : "Bucket reachable: '")
                  << textOf(a, "bucket") << "'\n";
  });
}

}  // namespace

int backupCmd(Session& session, QStringList args) {
  const QString server = resolveServer(session, args);
  if (server.isEmpty()) return 1;
  if (!args.isEmpty()) return printUsage(session);
  bool ok = false;
  const QJsonObject a =
      restCall(session, server, quillbeck::api::startBackup(), QStringLiteral("backup"), ok);
  return reportAnswer(session, ok, a, [&] {
    session.out() << "Backup started: " << textOf(a, "snapshot")
                  << "  (runs on the server; 'quillbeck backups' shows the result)\n";
  });
}

int backupsCmd(Session& session, QStringList args) {
  const QString server = resolveServer(session, args);
  if (server.isEmpty()) return 1;
  if (!args.isEmpty()) return printUsage(session);
  bool ok = false;
  const QJsonObject a = restCall(session, server, quillbeck::api::backups(), {}, ok);
  return reportAnswer(session, ok, a, [&] { printBackups(session, server, a); });
}

int backupScheduleCmd(Session& session, QStringList args) {
  const QString server = resolveServer(session, args);
  if (server.isEmpty()) return 1;
  const QString keepText = takeOption(args, QStringLiteral("--keep"));
  if (args.size() != 1) return printUsage(session);
  QJsonObject body{{QStringLiteral("daily_at"),
                    args.at(0).compare(QLatin1String("off"), Qt::CaseInsensitive) == 0
                        ? QString()
                        : args.at(0)}};
  if (!keepText.isEmpty()) {
    bool valid = false;
    const int keep = parseCount(keepText, valid);
    if (!valid) {
      printError(session, QStringLiteral("--keep must be a number >= 0"));
      return 1;
    }
    body[QStringLiteral("keep")] = keep;
  }
  bool ok = false;
  const QJsonObject a = restCall(session, server, quillbeck::api::saveBackupConfig(body),
                                 QStringLiteral("backup schedule"), ok);
  return reportAnswer(session, ok, a, [&] {
    const int keep = a.value(QStringLiteral("keep")).toInt();
    session.out() << "Scheduled backups: " << scheduleWords(textOf(a, "daily_at"))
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
  body[QStringLiteral("mode")] = shared ? QStringLiteral("shared") : QStringLiteral("separate");
  bool ok = false;
  const QJsonObject a = restCall(session, server, quillbeck::api::initBackup(body),
                                 QStringLiteral("backup init"), ok);
  return reportAnswer(session, ok, a, [&] {
    session.out() << "Backups configured: bucket '" << textOf(a, "bucket") << "'";
    const QString prefix = textOf(a, "prefix");
    if (!prefix.isEmpty()) session.out() << " under " << prefix;
    session.out() << "\n\nEncryption key - shown ONCE. Without it every snapshot is unreadable; "
                     "keep it in\n"
                  << "your password manager now:\n\n  " << textOf(a, "key") << '\n';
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
  if (word == QLatin1String("map")) return ssoMap(session, server, args);
  if (word == QLatin1String("set")) return ssoProvider(session, server, args, true);
  if (word == QLatin1String("test")) return ssoProvider(session, server, args, false);
  if (!args.isEmpty()) return printUsage(session);
  if (word == QLatin1String("show")) return ssoShow(session, server);
  if (word == QLatin1String("clear")) {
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
