// The administration of builds and channels: listings, delete, disable,
// public, and the launch targets a channel ships to its subscribers.
#include <QJsonArray>

#include "commands.h"
#include "server_requests.h"

namespace cli {

namespace {

QString countText(const QJsonValue& value) { return QString::number(value.toInt()); }
QString sizeText(const QJsonValue& value) { return QString::number(value.toInteger()); }

// Builds and channels list under the server's fallback token and report a
// failure as text on standard error in both modes.
int listing(Session& session, QStringList& args, const quillbeck::ApiRequest& request,
            const QString& words,
            const std::function<void(const QString& server, const QJsonObject& answer)>& text) {
  const QString server = givenServer(session, args);
  if (server.isEmpty()) return 1;
  if (!args.isEmpty()) return printUsage(session);
  bool ok = false;
  QString failure;
  const QJsonObject answer = restCall(session, server, request, words, ok, &failure);
  if (!ok) {
    session.err() << failure << '\n';
    return 2;
  }
  return reportAnswer(session, ok, answer, [&] { text(server, answer); });
}

void printLaunchTargets(Session& session, const QString& channel, const QJsonArray& targets) {
  if (session.jsonOutput) {
    printJson(session, QJsonObject{{QStringLiteral("channel"), channel},
                                   {QStringLiteral("launch_targets"), targets}});
    return;
  }
  if (targets.isEmpty()) {
    session.out() << "Channel '" << channel << "' has no launch targets\n";
    return;
  }
  session.out() << "Launch targets on '" << channel << "':\n";
  for (const QJsonValue& v : targets) {
    const QJsonObject t = v.toObject();
    session.out() << (t.value(QStringLiteral("primary")).toBool() ? "  * " : "    ")
                  << t.value(QStringLiteral("label")).toString() << "  ->  "
                  << t.value(QStringLiteral("exe")).toString();
    const QString arguments = t.value(QStringLiteral("args")).toString();
    if (!arguments.isEmpty()) session.out() << "  [" << arguments << "]";
    session.out() << '\n';
  }
  session.out() << "(* = primary: the one-click Run target)\n";
}

// The channel's launch targets as the server holds them; false with the
// failure printed.
bool readLaunchTargets(Session& session, const QString& server, const QString& channel,
                       QJsonArray& targets) {
  bool ok = false;
  const QJsonObject answer = restCall(session, server, quillbeck::api::channel(channel), {}, ok);
  targets = answer.value(QStringLiteral("launch_targets")).toArray();
  return ok;
}

bool postLaunchTargets(Session& session, const QString& server, const QString& channel,
                       const QJsonArray& targets, const QString& words) {
  bool ok = false;
  restCall(session, server,
           quillbeck::api::setChannelLaunch(
               channel, QJsonObject{{QStringLiteral("launch_targets"), targets}}),
           words, ok);
  return ok;
}

QString labelOf(const QJsonValue& target) {
  return target.toObject().value(QStringLiteral("label")).toString();
}

// A label that no target carries is a local refusal: nothing is sent.
int noSuchLabel(Session& session, const QString& label, const QString& channel) {
  printError(session, QStringLiteral("no launch target labelled '%1' on '%2'").arg(label, channel));
  return 1;
}

}  // namespace

int buildsCmd(Session& session, QStringList args) {
  return listing(session, args, quillbeck::api::builds(), QStringLiteral("builds"),
                 [&](const QString& server, const QJsonObject& answer) {
                   const QJsonArray builds = answer.value(QStringLiteral("builds")).toArray();
                   if (builds.isEmpty()) {
                     session.out() << "No builds on " << server << '\n';
                     return;
                   }
                   session.out() << "Builds on " << server << ":\n";
                   for (const QJsonValue& v : builds) {
                     const QJsonObject b = v.toObject();
                     session.out()
                         << b.value(QStringLiteral("build")).toString() << "  "
                         << b.value(QStringLiteral("created_at")).toString() << "  "
                         << countText(b.value(QStringLiteral("file_count"))) << " files"
                         << "  " << sizeText(b.value(QStringLiteral("total_size"))) << " bytes";
                     if (b.value(QStringLiteral("disabled")).toBool())
                       session.out() << "  [DISABLED]";
                     const QString channels = joinedList(b.value(QStringLiteral("channels")));
                     if (!channels.isEmpty()) session.out() << "  <- " << channels;
                     session.out() << '\n';
                   }
                 });
}

int buildShowCmd(Session& session, QStringList args) {
  const QString server = resolveServer(session, args);
  if (server.isEmpty()) return 1;
  if (args.size() != 1) return printUsage(session);
  const QString id = args.at(0);
  bool ok = false;
  const QJsonObject b = restCall(session, server, quillbeck::api::build(id), {}, ok);
  return reportAnswer(session, ok, b, [&] {
    session.out() << "Build " << id;
    if (b.value(QStringLiteral("disabled")).toBool()) session.out() << "  [DISABLED]";
    session.out() << '\n'
                  << "  created " << b.value(QStringLiteral("created_at")).toString() << ", "
                  << countText(b.value(QStringLiteral("file_count"))) << " files, "
                  << sizeText(b.value(QStringLiteral("total_size"))) << " bytes\n";
    const QString channels = joinedList(b.value(QStringLiteral("channels")));
    if (!channels.isEmpty()) session.out() << "  on channels: " << channels << '\n';
    session.out() << "  files:\n";
    for (const QJsonValue& v : b.value(QStringLiteral("files")).toArray()) {
      const QJsonObject f = v.toObject();
      session.out() << "    " << f.value(QStringLiteral("path")).toString() << "  ("
                    << sizeText(f.value(QStringLiteral("size"))) << " bytes)\n";
    }
  });
}

int buildDeleteCmd(Session& session, QStringList args) {
  return namedRequest(
      session, args, 1,
      [](const QStringList& a) {
        return NamedRequest{quillbeck::api::deleteBuild(a.at(0)), QStringLiteral("build delete")};
      },
      [&](const QStringList& a, const QJsonObject&) {
        session.out() << "Build '" << a.at(0) << "' deleted\n";
      });
}

namespace {

int buildSetDisabled(Session& session, QStringList& args, bool disabled) {
  const QString word = disabled ? QStringLiteral("disable") : QStringLiteral("enable");
  return namedRequest(
      session, args, 1,
      [&](const QStringList& a) {
        return NamedRequest{quillbeck::api::setBuildDisabled(a.at(0), disabled), word};
      },
      [&](const QStringList& a, const QJsonObject&) {
        session.out() << "Build '" << a.at(0) << "' "
                      << (disabled ? "disabled (cannot be promoted)" : "enabled") << '\n';
      });
}

}  // namespace

int buildDisableCmd(Session& session, QStringList args) {
  return buildSetDisabled(session, args, true);
}
int buildEnableCmd(Session& session, QStringList args) {
  return buildSetDisabled(session, args, false);
}

int channelsCmd(Session& session, QStringList args) {
  return listing(session, args, quillbeck::api::channels(), QStringLiteral("channels"),
                 [&](const QString& server, const QJsonObject& answer) {
                   const QJsonArray channels = answer.value(QStringLiteral("channels")).toArray();
                   if (channels.isEmpty()) {
                     session.out() << "No channels on " << server << '\n';
                     return;
                   }
                   session.out() << "Channels on " << server << ":\n";
                   for (const QJsonValue& v : channels) {
                     const QJsonObject c = v.toObject();
                     session.out() << c.value(QStringLiteral("channel")).toString();
                     const QString build = c.value(QStringLiteral("build")).toString();
                     if (build.isEmpty()) {
                       session.out() << " (no build yet)\n";
                       continue;
                     }
                     session.out() << " -> build " << build;
                     if (c.contains(QStringLiteral("file_count"))) {
                       session.out()
                           << "  (" << countText(c.value(QStringLiteral("file_count")))
                           << " files, " << sizeText(c.value(QStringLiteral("total_size")))
                           << " bytes)";
                     }
                     session.out() << "  promoted "
                                   << c.value(QStringLiteral("promoted_at")).toString() << '\n';
                   }
                 });
}

int channelCreateCmd(Session& session, QStringList args) {
  const QString server = givenServer(session, args);
  if (server.isEmpty()) return 1;
  if (args.size() != 1) return printUsage(session);
  const QString name = args.at(0);
  bool ok = false;
  const QJsonObject answer = restCall(session, server, quillbeck::api::createChannel(name),
                                      QStringLiteral("channel create"), ok);
  return reportAnswer(session, ok, answer, [&] {
    session.out() << "Created channel '" << name << "' on " << server << '\n';
  });
}

int channelDeleteCmd(Session& session, QStringList args) {
  return namedRequest(
      session, args, 1,
      [](const QStringList& a) {
        return NamedRequest{quillbeck::api::deleteChannel(a.at(0)),
                            QStringLiteral("channel delete")};
      },
      [&](const QStringList& a, const QJsonObject& answer) {
        session.out() << "Channel '" << a.at(0) << "' deleted (unassigned from "
                      << countText(answer.value(QStringLiteral("unassigned_from_groups")))
                      << " group(s); builds retained)\n";
      });
}

int channelPublicCmd(Session& session, QStringList args) {
  const QString server = resolveServer(session, args);
  if (server.isEmpty()) return 1;
  if (args.size() != 2) return printUsage(session);
  const QString name = args.at(0);
  const QString value = args.at(1).toLower();
  if (value != QLatin1String("true") && value != QLatin1String("false")) {
    return printUsage(session);
  }
  bool ok = false;
  const QJsonObject answer =
      restCall(session, server, quillbeck::api::setChannelPublic(name, value),
               QStringLiteral("channel public"), ok);
  return reportAnswer(session, ok, answer, [&] {
    session.out() << "Channel '" << name << "' is now "
                  << (value == QLatin1String("true") ? "public (anonymous read)" : "private")
                  << '\n';
  });
}

int channelLaunchListCmd(Session& session, QStringList args) {
  const QString server = resolveServer(session, args);
  if (server.isEmpty()) return 1;
  if (args.size() != 1) return printUsage(session);
  QJsonArray targets;
  if (!readLaunchTargets(session, server, args.at(0), targets)) return 2;
  printLaunchTargets(session, args.at(0), targets);
  return 0;
}

int channelLaunchAddCmd(Session& session, QStringList args) {
  const QString label = takeOption(args, QStringLiteral("--label"));
  const QString exe = takeOption(args, QStringLiteral("--exe"));
  const QString arguments = takeOption(args, QStringLiteral("--args"));
  const bool primary = takeFlag(args, QStringLiteral("--primary"));
  const QString server = resolveServer(session, args);
  if (server.isEmpty()) return 1;
  if (args.size() != 1 || label.isEmpty() || exe.isEmpty()) return printUsage(session);
  const QString channel = args.at(0);
  QJsonArray targets;
  if (!readLaunchTargets(session, server, channel, targets)) return 2;

  const QJsonObject target{{QStringLiteral("label"), label},
                           {QStringLiteral("exe"), exe},
                           {QStringLiteral("args"), arguments},
                           {QStringLiteral("primary"), primary}};
  bool replaced = false;
  for (qsizetype i = 0; i < targets.size() && !replaced; ++i) {
    if (labelOf(targets.at(i)) != label) continue;
    targets[i] = target;
    replaced = true;
  }
  if (!replaced) targets.append(target);
  if (primary) {
    for (qsizetype i = 0; i < targets.size(); ++i) {
      if (labelOf(targets.at(i)) == label) continue;
      QJsonObject other = targets.at(i).toObject();
      other[QStringLiteral("primary")] = false;
      targets[i] = other;
    }
  }
  if (!postLaunchTargets(session, server, channel, targets, QStringLiteral("channel launch add"))) {
    return 2;
  }
  if (session.jsonOutput) {
    printLaunchTargets(session, channel, targets);
  } else {
    session.out() << (replaced ? "Updated" : "Added") << " launch target '" << label << "' on '"
                  << channel << "'\n";
  }
  return 0;
}

int channelLaunchRemoveCmd(Session& session, QStringList args) {
  const QString server = resolveServer(session, args);
  if (server.isEmpty()) return 1;
  if (args.size() != 2) return printUsage(session);
  const QString channel = args.at(0);
  const QString label = args.at(1);
  QJsonArray targets;
  if (!readLaunchTargets(session, server, channel, targets)) return 2;
  QJsonArray kept;
  for (const QJsonValue& t : targets) {
    if (labelOf(t) != label) kept.append(t);
  }
  if (kept.size() == targets.size()) return noSuchLabel(session, label, channel);
  if (!postLaunchTargets(session, server, channel, kept, QStringLiteral("channel launch remove"))) {
    return 2;
  }
  if (session.jsonOutput) {
    printLaunchTargets(session, channel, kept);
  } else {
    session.out() << "Removed launch target '" << label << "' from '" << channel << "'\n";
  }
  return 0;
}

int channelLaunchPrimaryCmd(Session& session, QStringList args) {
  const bool clear = takeFlag(args, QStringLiteral("--clear"));
  const QString server = resolveServer(session, args);
  if (server.isEmpty()) return 1;
  if (args.size() != (clear ? 1 : 2)) return printUsage(session);
  const QString channel = args.at(0);
  const QString label = clear ? QString() : args.at(1);
  QJsonArray targets;
  if (!readLaunchTargets(session, server, channel, targets)) return 2;
  bool matched = false;
  for (qsizetype i = 0; i < targets.size(); ++i) {
    QJsonObject t = targets.at(i).toObject();
    const bool isPrimary = !clear && labelOf(t) == label;
    matched = matched || isPrimary;
    t[QStringLiteral("primary")] = isPrimary;
    targets[i] = t;
  }
  if (!clear && !matched) return noSuchLabel(session, label, channel);
  if (!postLaunchTargets(session, server, channel, targets,
                         QStringLiteral("channel launch primary"))) {
    return 2;
  }
  if (session.jsonOutput) {
    printLaunchTargets(session, channel, targets);
  } else if (clear) {
    session.out() << "Cleared the primary launch target on '" << channel << "'\n";
  } else {
    session.out() << "Marked '" << label << "' primary on '" << channel << "'\n";
  }
  return 0;
}

int channelLaunchClearCmd(Session& session, QStringList args) {
  const QString server = resolveServer(session, args);
  if (server.isEmpty()) return 1;
  if (args.size() != 1) return printUsage(session);
  const QString channel = args.at(0);
  if (!postLaunchTargets(session, server, channel, QJsonArray(),
                         QStringLiteral("channel launch clear"))) {
    return 2;
  }
  if (session.jsonOutput) {
    printLaunchTargets(session, channel, QJsonArray());
  } else {
    session.out() << "Removed all launch targets from '" << channel << "'\n";
  }
  return 0;
}

}  // namespace cli
