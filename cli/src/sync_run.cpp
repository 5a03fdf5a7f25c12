// sync: the selected subscriptions brought up to date one after another with
// the client core's Syncer. run: a launch target of a subscription started,
// detached or as a child whose exit code becomes ours.
#include <unistd.h>

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QProcess>

#include "commands.h"
#include "plain_http_question.h"
#include "platform/in_use.h"
#include "quillbeck/config.h"
#include "quillbeck/config_store.h"
#include "quillbeck/launch_targets.h"
#include "quillbeck/syncer.h"
#include "server_requests.h"

namespace cli {

namespace {

// Exit codes of one subscription's sync; the command returns the highest.
constexpr int kSyncFailed = 2;
constexpr int kSyncBlocked = 3;
// How long a started program has to come up.
constexpr int kStartTimeoutMs = 10000;

// The programs that keep the build from being swapped in: every process
// that works in the install folder or holds a file of it, each named with
// its process id and what completes the update (for the shell that started
// this command: leaving that folder). Empty when none can be seen.
QString holdersNote(const QString& installDir) {
  const QString install = QFileInfo(installDir).canonicalFilePath();
  if (install.isEmpty()) return {};
  const long shell = static_cast<long>(::getppid());
  QStringList others;
  QString note;
  for (const platform::FolderHolder& holder :
       platform::processesUsing(QFile::encodeName(install).toStdString())) {
    if (holder.id == static_cast<long>(::getpid())) continue;
    const QString cwd = QFileInfo(QStringLiteral("/proc/%1/cwd").arg(holder.id)).symLinkTarget();
    if (holder.id == shell && (cwd == install || cwd.startsWith(install + QLatin1Char('/')))) {
      note = QStringLiteral(
                 " (the shell this command was started from, process %1, works in %2 - "
                 "leave that folder and sync again)")
                 .arg(shell)
                 .arg(native(cwd));
      continue;
    }
    others.append(QStringLiteral("%1 (process %2)")
                      .arg(QString::fromStdString(holder.program))
                      .arg(holder.id));
  }
  if (!others.isEmpty()) {
    constexpr qsizetype kNamed = 5;
    QString named = others.mid(0, kNamed).join(QStringLiteral(", "));
    if (others.size() > kNamed) named += QStringLiteral(" and %1 more").arg(others.size() - kNamed);
    note += QStringLiteral(" (held by %1 - the update completes at the first sync after %2)")
                .arg(named,
                     others.size() == 1 ? QStringLiteral("it ends") : QStringLiteral("they end"));
  }
  return note;
}

// The subscription with the token that config.json holds for it now: the
// sync of an earlier subscription of this run (or a join meanwhile) may
// have renewed the copy that the command read at its start.
quillbeck::Subscription withCurrentToken(const Session& session,
                                         quillbeck::Subscription subscription) {
  const quillbeck::Config config = session.store.read();
  const quillbeck::Subscription* current = config.findSubscription(subscription.name);
  if (current && quillbeck::sameServer(current->server, subscription.server)) {
    subscription.token = current->token;
  }
  return subscription;
}

// target: the server the command named (QUILLBECK_TOKEN goes there), or
// empty.
int syncOneSubscription(Session& session, const quillbeck::Subscription& subscription,
                        QJsonArray& results, bool force, const QString& target) {
  quillbeck::Syncer syncer;
  syncer.configStore = session.store;
  syncer.targetServer = target;
  // The Syncer releases the token before its first request: a server
  // nobody was asked about is asked about here.
  syncer.asker = plainHttpAsker(session);
  if (session.requestTimeoutMs > 0) syncer.transferTimeoutMs = session.requestTimeoutMs;
  QJsonObject result{{QStringLiteral("name"), subscription.name}};
  int code = -1;  // -1 until an outcome has arrived
  QEventLoop loop;
  auto outcome = [&](const QString& kind, const QString& message, int value) {
    result[QStringLiteral("result")] = kind;
    result[QStringLiteral("message")] = message;
    code = value;
    loop.quit();
  };
  QObject::connect(&syncer, &quillbeck::Syncer::progress, &loop, [&](const QString& message) {
    if (session.jsonOutput) return;
    session.out() << message << '\n';
    session.out().flush();
  });
  QObject::connect(&syncer, &quillbeck::Syncer::finished, &loop,
                   [&](bool downloaded, const QString& message) {
                     if (!session.jsonOutput) session.out() << message << '\n';
                     outcome(downloaded              ? QStringLiteral("synced")
                             : syncer.foundNoBuild() ? QStringLiteral("no_build")
                                                     : QStringLiteral("current"),
                             message, 0);
                   });
  QObject::connect(&syncer, &quillbeck::Syncer::blocked, &loop,
                   [&](const QString& buildId, const QString& blockedMessage) {
                     const QString message = blockedMessage + holdersNote(subscription.dir);
                     if (!session.jsonOutput) session.out() << message << '\n';
                     result[QStringLiteral("build")] = buildId;
                     outcome(QStringLiteral("blocked"), message, kSyncBlocked);
                   });
  QObject::connect(&syncer, &quillbeck::Syncer::failed, &loop, [&](const QString& failure) {
    const QString message =
        failureText(session, subscription.server, failure, syncer.failedHttpStatus());
    if (!session.jsonOutput) session.err() << message << '\n';
    outcome(QStringLiteral("failed"), message, kSyncFailed);
  });
  syncer.start(withCurrentToken(session, subscription), force);
  // An incomplete subscription is refused inside start().
  if (code < 0) loop.exec();
  if (!session.jsonOutput) session.out().flush();
  results.append(result);
  return code;
}

// The first target labelled so; without a label the primary one, else the
// only one. Empty when none fits.
QJsonObject pickLaunchTarget(const QJsonArray& targets, const QString& label) {
  for (const QJsonValue& item : targets) {
    const QJsonObject target = item.toObject();
    if (label.isEmpty() ? target.value(QStringLiteral("primary")).toBool()
                        : target.value(QStringLiteral("label")).toString() == label) {
      return target;
    }
  }
  if (label.isEmpty() && targets.size() == 1) return targets.first().toObject();
  return {};
}

// The channel's launch targets as the server has them now; false when the
// server could not be asked.
bool fetchAdminTargets(Session& session, const quillbeck::Subscription& subscription,
                       const quillbeck::SendableToken& token, QJsonArray& targets) {
  quillbeck::ChannelRecord channel;
  QString error;
  if (!quillbeck::callAs(session.api(), subscription.server, token,
                         quillbeck::api::channel(subscription.channel), QString(), channel,
                         error)) {
    return false;
  }
  targets = quillbeck::launchTargetsJson(channel.launchTargets);
  return true;
}

// Starts the program as a child in the target's working folder with our
// standard output and error and no console input, and waits for its end:
// its exit code, or -1 when it did not start or ended abnormally.
int runAndWait(Session& session, const quillbeck::ResolvedLaunch& resolved, const QString& program,
               const QStringList& arguments) {
  session.out().flush();
  session.err().flush();
  QProcess child;
  child.setProgram(program);
  child.setArguments(arguments);
  child.setWorkingDirectory(resolved.workingDir);
  child.setProcessChannelMode(QProcess::ForwardedChannels);
  child.setStandardInputFile(QProcess::nullDevice());
  child.start();
  if (!child.waitForStarted(kStartTimeoutMs)) return -1;
  child.waitForFinished(-1);
  if (child.exitStatus() != QProcess::NormalExit) return -1;
  return child.exitCode();
}

// A command started in an install folder (a scheduled task or a CI runner
// that sets the working folder) would hold that folder against its own swap.
// Once config.json and every install folder are absolute paths, the
// command works from the root folder, which no install folder can be.
void leaveWorkingFolder(Session& session, quillbeck::Config& config) {
  quillbeck::ConfigStore store(QFileInfo(session.store.path()).absoluteFilePath());
  store.onLockWait = session.store.onLockWait;
  session.store = store;
  for (quillbeck::Subscription& subscription : config.subscriptions) {
    if (!subscription.dir.isEmpty() && QDir::isRelativePath(subscription.dir)) {
      subscription.dir = QDir(subscription.dir).absolutePath();
    }
  }
  QDir::setCurrent(QDir::rootPath());
}

}  // namespace

int syncCmd(Session& session, QStringList args) {
  const QString name = takeOption(args, QStringLiteral("--name"));
  const QString server = takeOption(args, QStringLiteral("--server"));
  const bool force = takeFlag(args, QStringLiteral("--force"));
  if (!args.isEmpty()) return printUsage(session);
  quillbeck::Config config = session.store.read();
  leaveWorkingFolder(session, config);
  const QList<quillbeck::Subscription>& subscriptions = config.subscriptions;
  if (subscriptions.isEmpty()) {
    printError(
        session,
        QStringLiteral("no subscriptions (quillbeck subscribe <server> <channel> --dir <path>)"));
    return 1;
  }
  QJsonArray results;
  int code = 0;
  if (!name.isEmpty()) {
    const quillbeck::Subscription* subscription = config.findSubscription(name);
    if (!subscription) {
      printError(session, QStringLiteral("no subscription named '%1'").arg(name));
      return 1;
    }
    code = syncOneSubscription(session, *subscription, results, force, subscription->server);
  } else {
    for (const quillbeck::Subscription& subscription : subscriptions) {
      if (!server.isEmpty() && !quillbeck::sameServer(subscription.server, server)) continue;
      code = std::max(code, syncOneSubscription(session, subscription, results, force, server));
    }
    if (results.isEmpty()) {
      printError(session, QStringLiteral("no subscriptions on %1").arg(server));
      return 1;
    }
  }
  if (session.jsonOutput) printJson(session, QJsonObject{{QStringLiteral("results"), results}});
  return code;
}

int runCmd(Session& session, QStringList args) {
  QStringList extra;
  const qsizetype separator = args.indexOf(QStringLiteral("--"));
  if (separator >= 0) {
    extra = args.mid(separator + 1);
    args = args.mid(0, separator);
  }
  const QString label = takeOption(args, QStringLiteral("--target"));
  const bool wait = takeFlag(args, QStringLiteral("--wait"));
  if (args.size() != 1) return printUsage(session);
  const QString& name = args.at(0);
  const quillbeck::Config config = session.store.read();
  const quillbeck::Subscription* record = config.findSubscription(name);
  if (!record) {
    printError(session, QStringLiteral("no subscription named '%1'").arg(name));
    return 1;
  }
  QJsonObject subscription = quillbeck::subscriptionJson(*record);
  // run targets the subscription's server, with the subscription's token,
  // else its server entry's, else the fallback token. A token held back
  // asks the server nothing: without an answer the targets stored with the
  // subscription serve.
  session.activeServer = record->server;
  session.activeToken = record->token;
  quillbeck::SendableToken token;
  QString heldBack;
  QJsonArray adminTargets;
  if (releasedToken(session, record->server, token, &heldBack) &&
      fetchAdminTargets(session, *record, token, adminTargets)) {
    subscription[QStringLiteral("admin_launch_targets")] = adminTargets;
  }
  const QJsonArray targets = quillbeck::effectiveLaunchTargets(subscription);
  if (targets.isEmpty() && !heldBack.isEmpty()) {
    // The server was not asked: it may well have targets for the channel.
    printError(session, QStringLiteral("'%1' has no launch targets stored, and its server was not "
                                       "asked for them: %2")
                            .arg(name, heldBack));
    return 2;
  }
  if (targets.isEmpty()) {
    printError(session, QStringLiteral("'%1' has no launch targets (the channel admin defines "
                                       "them: quillbeck channel launch add ...)")
                            .arg(name));
    return 1;
  }
  const QJsonObject target = pickLaunchTarget(targets, label);
  if (target.isEmpty()) {
    printError(session, label.isEmpty()
                            ? QStringLiteral("'%1' has %2 launch targets and no primary - pick one "
                                             "with --target <label>")
                                  .arg(name)
                                  .arg(targets.size())
                            : QStringLiteral("no launch target labelled '%1'").arg(label));
    return 1;
  }
  const QString targetLabel = target.value(QStringLiteral("label")).toString();
  const quillbeck::ResolvedLaunch resolved =
      quillbeck::resolveLaunchTarget(subscription, target, extra);
  if (!resolved.ok) {
    printError(session, QStringLiteral("cannot run '%1': %2").arg(targetLabel, resolved.error));
    return 1;
  }
  if (!resolved.isExecutable && !resolved.isScript) {
    printError(session, QStringLiteral("'%1' is a document, not a program - the client opens it "
                                       "with its associated app; the CLI does not")
                            .arg(resolved.program));
    return 1;
  }
  // What cannot run on this system is refused with the client core's reason.
  QString program;
  QStringList arguments;
  QString refused;
  if (!quillbeck::launchCommand(resolved, program, arguments, &refused)) {
    printError(session, refused);
    return 2;
  }
  if (wait) {
    const int exitCode = runAndWait(session, resolved, program, arguments);
    if (exitCode < 0) {
      printError(session, QStringLiteral("could not start %1").arg(resolved.program));
      return 2;
    }
    if (session.jsonOutput) {
      printJson(session, QJsonObject{{QStringLiteral("exe"), resolved.program},
                                     {QStringLiteral("exit_code"), exitCode}});
    }
    return exitCode;
  }
  qint64 pid = 0;
  if (!quillbeck::startLaunchTarget(resolved, &pid)) {
    printError(session, QStringLiteral("could not start %1").arg(resolved.program));
    return 2;
  }
  if (session.jsonOutput) {
    printJson(session,
              QJsonObject{{QStringLiteral("exe"), resolved.program}, {QStringLiteral("pid"), pid}});
    return 0;
  }
  session.out() << "Started " << targetLabel << ": " << native(resolved.program);
  if (!resolved.arguments.isEmpty())
    session.out() << ' ' << resolved.arguments.join(QLatin1Char(' '));
  if (pid >= 1) session.out() << "  (pid " << pid << ")";
  session.out() << '\n';
  return 0;
}

}  // namespace cli
