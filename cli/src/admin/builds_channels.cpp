// The administration of builds and channels: listings, delete, disable,
// public, and the launch targets a channel ships to its subscribers.

#include "commands.h"
#include "server_requests.h"

namespace cli {

namespace {

using quillbeck::LaunchTargetRecord;
using Targets = QList<LaunchTargetRecord>;

// Builds and channels report a failure as text on standard error in both
// modes.
template <typename Record>
int listing(Session& session, QStringList& args, const quillbeck::ApiRequest& request,
            const QString& words,
            const std::function<void(const QString& server, const Record& answer)>& text) {
  // The server is resolved first, and whatever is then left in args is surplus, because a listing
  // takes no names. The exit code is 1 without a server and 2 when the request fails.
  const QString server = resolveServer(session, args);
  if (server.isEmpty()) return 1;
  if (!args.isEmpty()) return printUsage(session);
  QString failure;
  Record record;
  QJsonObject answer;
  // One call fills both forms of the answer: the record for the text output and the raw object for
  // reportAnswer. The failure's words come back in a string, so that they can be written here in
  // either mode.
  if (!restCallAs(session, server, request, words, record, &failure, &answer)) {
    session.err() << failure << '\n';
    return 2;
  }
  // The success flag is a plain true because a failed request has already returned.
  return reportAnswer(session, true, answer, [&] { text(server, record); });
}

// The JSON form is chosen before the empty check, so a channel without targets still prints an
// object with its name and list. In text, a primary target "Game" with exe "bin/game" and
// arguments "-w" prints as "  * Game  ->  bin/game  [-w]".
void printLaunchTargets(Session& session, const QString& channel, const Targets& targets) {
  if (session.jsonOutput) {
    printJson(session, QJsonObject{{QStringLiteral("channel"), channel},
                                   {QStringLiteral("launch_targets"),
                                    quillbeck::launchTargetsJson(targets)}});
    return;
  }
  if (targets.isEmpty()) {
    session.out() << "Channel '" << channel << "' has no launch targets\n";
    return;
  }
  session.out() << "Launch targets on '" << channel << "':\n";
  for (const LaunchTargetRecord& t : targets) {
    session.out() << (t.primary ? "  * " : "    ") << t.label << "  ->  " << t.exe;
    if (!t.args.isEmpty()) session.out() << "  [" << t.args << "]";
    session.out() << '\n';
  }
  session.out() << "(* = primary: the one-click Run target)\n";
}

// The channel's launch targets as the server holds them, and the version of
// the channel they were read from; false with the failure printed.
bool readLaunchTargets(Session& session, const QString& server, const QString& channel,
                       Targets& targets, QString* version = nullptr) {
  // On failure targets and version are left as they were, and callers return 2 without a message
  // of their own. The version is the answer's etag; a caller that only prints the targets passes
  // no pointer for it.
  quillbeck::ChannelRecord answer;
  if (!restCallAs(session, server, quillbeck::api::channel(channel), {}, answer)) return false;
  targets = answer.launchTargets;
  if (version) *version = answer.etag;
  return true;
}

// Stores the targets. With the version they were read at, the server keeps
// them only while the channel still has it: a change made meanwhile by
// someone else is never written over.
bool postLaunchTargets(Session& session, const QString& server, const QString& channel,
                       const Targets& targets, const QString& words,
                       const QString& version = QString()) {
  // The request carries the complete list, not a difference. A caller that changes one target
  // therefore has to read the others first and send them along.
  quillbeck::ApiRequest request = quillbeck::api::setChannelLaunch(
      channel,
      QJsonObject{{QStringLiteral("launch_targets"), quillbeck::launchTargetsJson(targets)}});
  // The version is empty when the caller gave none, as channelLaunchClearCmd does; the store is
  // then not tied to an earlier read.
  request.ifMatch = version;
  bool ok = false;
  restCall(session, server, request, words, ok);
  return ok;
}

// The target marked primary or not, in its record and in what is sent back.
void setPrimary(LaunchTargetRecord& target, bool primary) {
  target.primary = primary;
  // Only this key of the object is set, so whatever else the server sent for the target stays in
  // it. Field and key must change together, or the printed mark would differ from the stored one.
  target.json[QStringLiteral("primary")] = primary;
}

// A label that no target carries is a local refusal: nothing is sent.
int noSuchLabel(Session& session, const QString& label, const QString& channel) {
  printError(session, QStringLiteral("no launch target labelled '%1' on '%2'").arg(label, channel));
  // 1 stands for a refusal made here, as with a missing server; a failed read or store of the
  // targets returns 2.
  return 1;
}

}  // namespace

int buildsCmd(Session& session, QStringList args) {
  return listing<quillbeck::BuildListRecord>(
      session, args, quillbeck::api::builds(), QStringLiteral("builds"),
      [&](const QString& server, const quillbeck::BuildListRecord& answer) {
        if (answer.builds.isEmpty()) {
          session.out() << "No builds on " << server << '\n';
          return;
        }
        session.out() << "Builds on " << server << ":\n";
        for (const quillbeck::BuildRecord& b : answer.builds) {
          session.out() << b.build << "  " << b.createdAt << "  " << b.fileCount << " files"
                        << "  " << b.totalSize << " bytes";
          if (b.disabled) session.out() << "  [DISABLED]";
          // A build that is on no channel gives an empty string, and the arrow is then left out.
          const QString channels = joinedList(b.channels);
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
  // The heading repeats the id as it was typed; the other details come from the answer's record.
  return requestAs<quillbeck::BuildRecord>(
      session, server, quillbeck::api::build(id), {}, [&](const quillbeck::BuildRecord& b) {
        session.out() << "Build " << id;
        if (b.disabled) session.out() << "  [DISABLED]";
        session.out() << '\n'
                      << "  created " << b.createdAt << ", " << b.fileCount << " files, "
                      << b.totalSize << " bytes\n";
        const QString channels = joinedList(b.channels);
        if (!channels.isEmpty()) session.out() << "  on channels: " << channels << '\n';
        session.out() << "  files:\n";
        for (const quillbeck::BuildFileRecord& f : b.files) {
          session.out() << "    " << f.path << "  (" << f.size << " bytes)\n";
        }
      });
}

int buildDeleteCmd(Session& session, QStringList args) {
  // The first lambda makes the request and the words that name it, the second the text for a
  // deletion. Both read a.at(0) without a check and so rely on the count of 1 passed here.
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

// Enable and disable differ only in the flag, which picks the request, the words that name it and
// the closing text.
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
  return listing<quillbeck::ChannelListRecord>(
      session, args, quillbeck::api::channels(), QStringLiteral("channels"),
      [&](const QString& server, const quillbeck::ChannelListRecord& answer) {
        if (answer.channels.isEmpty()) {
          session.out() << "No channels on " << server << '\n';
          return;
        }
        session.out() << "Channels on " << server << ":\n";
        for (const quillbeck::ChannelRecord& c : answer.channels) {
          session.out() << c.channel;
          // A Varn channel's builds are pushed to the bucket, never to the
          // server: it has no current build here to show.
          if (c.engine == QLatin1String("varn")) {
            session.out() << " (Varn channel - its builds live in the bucket)\n";
            continue;
          }
          if (c.build.isEmpty()) {
            session.out() << " (no build yet)\n";
            continue;
          }
          session.out() << " -> build " << c.build;
          // The file count is optional and decides whether the brackets appear at all. A missing
          // size beside a known count is shown as 0: 12 files without a size print "(12 files, 0
          // bytes)".
          if (c.fileCount) {
            session.out() << "  (" << *c.fileCount << " files, " << c.totalSize.value_or(0)
                          << " bytes)";
          }
          session.out() << "  promoted " << c.promotedAt << '\n';
        }
      });
}

int channelCreateCmd(Session& session, QStringList args) {
  const QString server = resolveServer(session, args);
  if (server.isEmpty()) return 1;
  if (args.size() != 1) return printUsage(session);
  const QString name = args.at(0);
  bool ok = false;
  // Unlike the delete commands, this one makes the call itself: its text names the server, which
  // the print function given to namedRequest does not receive.
  const QJsonObject answer = restCall(session, server, quillbeck::api::createChannel(name),
                                      QStringLiteral("channel create"), ok);
  return reportAnswer(session, ok, answer, [&] {
    session.out() << "Created channel '" << name << "' on " << server << '\n';
  });
}

int channelDeleteCmd(Session& session, QStringList args) {
  // The answer is read as a record here because the text needs the number of groups, which only
  // the server's reply holds.
  return namedRequestAs<quillbeck::ChannelDeletedRecord>(
      session, args, 1,
      [](const QStringList& a) {
        return NamedRequest{quillbeck::api::deleteChannel(a.at(0)),
                            QStringLiteral("channel delete")};
      },
      [&](const QStringList& a, const quillbeck::ChannelDeletedRecord& answer) {
        session.out() << "Channel '" << a.at(0) << "' deleted (unassigned from "
                      << answer.unassignedFromGroups << " group(s); builds retained)\n";
      });
}

int channelPublicCmd(Session& session, QStringList args) {
  const QString server = resolveServer(session, args);
  if (server.isEmpty()) return 1;
  if (args.size() != 2) return printUsage(session);
  const QString name = args.at(0);
  // Case is ignored, so "TRUE" is sent as "true". Other words, such as "yes" or "1", are refused
  // before a request is made, and the message quotes them as typed.
  const QString value = args.at(1).toLower();
  if (value != QLatin1String("true") && value != QLatin1String("false")) {
    return printUsage(session, QStringLiteral("'%1' is neither true nor false").arg(args.at(1)));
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
  Targets targets;
  // No version is asked for, since nothing is written back.
  if (!readLaunchTargets(session, server, args.at(0), targets)) return 2;
  printLaunchTargets(session, args.at(0), targets);
  return 0;
}

int channelLaunchAddCmd(Session& session, QStringList args) {
  // The options are taken out before the server is resolved and the rest counted, so that the
  // channel is the one argument left. Label and exe are required, while --args may be missing.
  const QString label = takeOption(args, QStringLiteral("--label"));
  const QString exe = takeOption(args, QStringLiteral("--exe"));
  const QString arguments = takeOption(args, QStringLiteral("--args"));
  const bool primary = takeFlag(args, QStringLiteral("--primary"));
  const QString server = resolveServer(session, args);
  if (server.isEmpty()) return 1;
  if (args.size() != 1 || label.isEmpty() || exe.isEmpty()) return printUsage(session);
  const QString channel = args.at(0);
  Targets targets;
  QString version;
  // The version read here goes along with the store below; together they make the change one read,
  // edit and conditional write.
  if (!readLaunchTargets(session, server, channel, targets, &version)) return 2;

  LaunchTargetRecord target;
  target.label = label;
  target.exe = exe;
  target.args = arguments;
  target.primary = primary;
  // A new target has no object from the server, so one is built with the same four values as the
  // fields. setPrimary and the sending of the list work on this object.
  target.json = QJsonObject{{QStringLiteral("label"), label},
                            {QStringLiteral("exe"), exe},
                            {QStringLiteral("args"), arguments},
                            {QStringLiteral("primary"), primary}};
  bool replaced = false;
  // The label is the key. The first target that carries it is replaced in place, so the order is
  // kept: adding B to A, B, C gives A, new B, C, while D would go to the end. The replacement is
  // complete: arguments or a primary mark that are not given again are gone.
  for (qsizetype i = 0; i < targets.size() && !replaced; ++i) {
    if (targets.at(i).label != label) continue;
    targets[i] = target;
    replaced = true;
  }
  if (!replaced) targets.append(target);
  // A new primary takes the mark from the targets with other labels. Without --primary their marks
  // stay as they are, so adding an ordinary target does not move the one-click choice.
  if (primary) {
    for (LaunchTargetRecord& other : targets) {
      if (other.label != label) setPrimary(other, false);
    }
  }
  if (!postLaunchTargets(session, server, channel, targets, QStringLiteral("channel launch add"),
                         version)) {
    return 2;
  }
  if (session.jsonOutput) {
    // What is printed is the list as it was sent, not a fresh read from the server.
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
  Targets targets;
  QString version;
  if (!readLaunchTargets(session, server, channel, targets, &version)) return 2;
  Targets kept;
  // Each target with the label is left out, and the others keep their order. If the removed one
  // was primary, no other target takes over the mark.
  for (const LaunchTargetRecord& t : targets) {
    if (t.label != label) kept.append(t);
  }
  // Equal sizes mean that nothing matched. The command then ends before the store, so a mistyped
  // label does not touch the channel.
  if (kept.size() == targets.size()) return noSuchLabel(session, label, channel);
  if (!postLaunchTargets(session, server, channel, kept, QStringLiteral("channel launch remove"),
                         version)) {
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
  // This case is caught before the general count so that the person reads what is wrong: a label
  // together with --clear leaves two arguments, where --clear alone leaves just the channel.
  if (clear && args.size() == 2) {
    return printUsage(session, QStringLiteral("give a label or --clear, not both"));
  }
  if (args.size() != (clear ? 1 : 2)) return printUsage(session);
  const QString channel = args.at(0);
  const QString label = clear ? QString() : args.at(1);
  Targets targets;
  QString version;
  if (!readLaunchTargets(session, server, channel, targets, &version)) return 2;
  bool matched = false;
  for (LaunchTargetRecord& t : targets) {
    // The test of clear is needed because label is empty then, and a target with an empty label
    // would otherwise match it. With A primary and B given, the loop unmarks A and marks B in one
    // pass, so the old mark needs no separate step.
    const bool isPrimary = !clear && t.label == label;
    matched = matched || isPrimary;
    setPrimary(t, isPrimary);
  }
  // An unknown label has by now cleared the marks in the local list, but that list is dropped here
  // and the server's stays unchanged. With --clear no match is expected.
  if (!clear && !matched) return noSuchLabel(session, label, channel);
  if (!postLaunchTargets(session, server, channel, targets,
                         QStringLiteral("channel launch primary"), version)) {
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
  // Nothing of the old list is kept, so it is not read first and no version is sent. The empty
  // list therefore replaces whatever the channel holds at that moment, including a target that
  // someone else has just added.
  if (!postLaunchTargets(session, server, channel, Targets(),
                         QStringLiteral("channel launch clear"))) {
    return 2;
  }
  if (session.jsonOutput) {
    printLaunchTargets(session, channel, Targets());
  } else {
    session.out() << "Removed all launch targets from '" << channel << "'\n";
  }
  return 0;
}

}  // namespace cli
