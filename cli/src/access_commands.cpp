// join, login and reconcile: a new token for a server, stored in config.json,
// then the server-managed subscriptions brought in line with what the
// servers assign.
#include <QDir>
#include <QEventLoop>
#include <QJsonArray>
#include <QProcess>
#include <QSysInfo>
#include <QTimer>
#include <QUrl>

#include "commands.h"
#include "plain_http_question.h"
#include "quillbeck/config.h"
#include "quillbeck/config_store.h"
#include "quillbeck/plain_http_consent.h"
#include "quillbeck/reconciler.h"
#include "quillbeck/same_server.h"
#include "quillbeck/sso_login.h"
#include "server_requests.h"

namespace cli {

namespace {

// How long login waits for the browser to come back.
constexpr int kSignInWaitMs = 5 * 60 * 1000;

// How long a join or sign-in waits for the other servers of config.json to
// say who they are: a server that never answers holds the join no longer.
constexpr int kIdentityWaitMs = 10000;

// One walk of the reconciler over every server of config.json; its change
// lines. The lines of the server first (a join's or sign-in's; empty: none)
// are printed as soon as config.json holds them, in text mode, and are not
// among the lines returned: a slow server elsewhere does not keep them back.
QStringList reconcileAll(Session& session, const QString& first = QString()) {
  quillbeck::Reconciler reconciler(session.store);
  reconciler.asker = plainHttpAsker(session);
  if (session.requestTimeoutMs > 0)
    reconciler.apiOptions.noDataTimeoutMs = session.requestTimeoutMs;
  QEventLoop loop;
  QStringList changes;
  QStringList printed;
  bool done = false;
  if (!first.isEmpty() && !session.jsonOutput) {
    QObject::connect(&reconciler, &quillbeck::Reconciler::applied, &loop,
                     [&](const QString& server, const QStringList& lines) {
                       if (!quillbeck::sameServer(server, first)) return;
                       for (const QString& line : lines) session.out() << line << '\n';
                       session.out().flush();
                       printed += lines;
                     });
  }
  QObject::connect(&reconciler, &quillbeck::Reconciler::finished, &loop,
                   [&](const QStringList& lines) {
                     changes = lines;
                     done = true;
                     loop.quit();
                   });
  reconciler.start();
  if (!done) loop.exec();
  for (const QString& line : printed) changes.removeOne(line);
  // A server whose token was held back was not asked what it assigns: its
  // subscriptions are not said to match.
  const quillbeck::PlainHttpConsent consent(session.store.path());
  for (const quillbeck::ServerEntry& entry : session.store.read().servers) {
    if (entry.token.isEmpty()) continue;
    const QString key = quillbeck::normalizedServer(entry.server);
    QString note;
    if (session.plainHttpReplies.value(key, quillbeck::PlainHttpReply::Unasked) ==
        quillbeck::PlainHttpReply::Pending) {
      note = QStringLiteral("its token waits for your answer about plain http");
    } else if (consent.release(entry.server, entry.token, {}, &note)) {
      continue;
    }
    changes.append(
        QStringLiteral("%1: reconcile skipped: nothing was sent to %1 - %2").arg(key, note));
  }
  return changes;
}

// What the server at the address and the other servers of config.json
// prove of their identities, each asked without a token and within
// kIdentityWaitMs (or the run's shorter time-out).
quillbeck::ServerMatch matchJoined(Session& session, const QString& server,
                                   const QStringList& channels) {
  quillbeck::ApiClient probe = session.api();
  probe.options.noDataTimeoutMs = session.requestTimeoutMs > 0
                                      ? std::min(session.requestTimeoutMs, kIdentityWaitMs)
                                      : kIdentityWaitMs;
  probe.options.deadlineMs = 2 * probe.options.noDataTimeoutMs;
  return quillbeck::matchServer(probe, session.store.read(), server, channels);
}

void printLines(Session& session, const QStringList& lines) {
  for (const QString& line : lines) session.out() << line << '\n';
}

// The answer of a sign-in for --json: without its token, which config.json
// holds now, and with the change lines of the reconciliation.
QJsonObject withChanges(QJsonObject answer, const QStringList& changes) {
  answer.remove(QStringLiteral("token"));
  answer[QStringLiteral("changes")] = QJsonArray::fromStringList(changes);
  return answer;
}

// why: the store's words ("could not write <path>: <the system's reason>").
void printSavedTokenError(Session& session, const QString& why, const QString& token) {
  printError(session,
             QStringLiteral("%1 - your token (save it!): %2")
                 .arg(why.isEmpty() ? QStringLiteral("could not write config") : why, token));
}

}  // namespace

int joinCmd(Session& session, QStringList args) {
  const QString root = QDir::cleanPath(
      takeOption(args, QStringLiteral("--install-root"), quillbeck::defaultInstallRoot()));
  const QString machine =
      takeOption(args, QStringLiteral("--machine"), QSysInfo::machineHostName());
  if (args.size() != 2 || root.isEmpty()) return printUsage(session);
  const QString server = args.at(0);
  if (!checkServerAddress(session, server)) return 1;
  if (const QString refused = quillbeck::installRootRefusal(root); !refused.isEmpty()) {
    printError(session, refused);
    return 1;
  }

  // The code, and the token that comes back, travel as the person's
  // answers about plain http allow: asked, or refused, before anything is
  // sent.
  if (!credentialsMayGo(session, server)) return 2;

  // Redeemed by someone who has no token for the server yet: none goes with
  // it. The failure names the server, whose address is all a person has to
  // check when nothing answers there.
  quillbeck::TokenGrantRecord answer;
  if (!restCallAs(session, server, quillbeck::api::redeemInvite(args.at(1), machine),
                  QStringLiteral("join %1").arg(server), answer)) {
    return 2;
  }
  const QString token = answer.token;

  // The same server under another address (the proxy in front and its own
  // port, a name and an IP) is one entry only when both prove one identity:
  // that entry moves here with its subscriptions, and no channel comes in
  // twice. Another server behind the same proxy is an entry of its own.
  const quillbeck::ServerMatch match = matchJoined(session, server, answer.channels);

  // Every subscription of the server takes the new token, as the entry
  // does: the ones made with an earlier token would be refused for ever.
  // The person is told of the join once config.json holds it.
  QString notSaved;
  quillbeck::ServerChanges moved;
  if (!quillbeck::storeJoin(session.store, server, token, root, &notSaved, &match, &moved)) {
    printSavedTokenError(session, notSaved, token);
    return 2;
  }
  QStringList changes = quillbeck::serverChangeLines(match, moved);
  if (!session.jsonOutput) {
    session.out() << "Joined " << server << " as '" << answer.user << "' (" << answer.role << ")\n"
                  << "Groups: " << joinedList(answer.groups, QStringLiteral("(none)")) << '\n';
    printLines(session, changes);
    session.out().flush();
    changes.clear();
  }

  changes += reconcileAll(session, server);
  if (session.jsonOutput) {
    printJson(session, withChanges(answer.json, changes));
    return 0;
  }
  printLines(session, changes);
  if (!answer.channels.isEmpty()) {
    session.out() << "Run 'quillbeck sync' or let the client pick them up.\n";
  } else {
    session.out() << "No channels assigned yet - subscriptions will appear "
                  << "automatically once your groups get assignments.\n";
  }
  return 0;
}

int loginCmd(Session& session, QStringList args) {
  const QString root = takeOption(args, QStringLiteral("--install-root"));
  const bool openBrowser = !takeFlag(args, QStringLiteral("--no-browser"));
  if (args.size() != 1) return printUsage(session);
  const QString server = quillbeck::normalizedServer(args.at(0));
  if (!checkServerAddress(session, server)) return 1;
  if (const QString refused = quillbeck::installRootRefusal(root); !refused.isEmpty()) {
    printError(session, refused);
    return 1;
  }

  // The handoff code and the token it brings back travel as the person's
  // answers about plain http allow.
  if (!credentialsMayGo(session, server)) return 2;

  quillbeck::SsoLogin login;
  if (session.requestTimeoutMs > 0) login.transferTimeoutMs = session.requestTimeoutMs;
  QEventLoop loop;
  bool finished = false;
  bool ok = false;
  QJsonObject result;
  QString error;
  QObject::connect(&login, &quillbeck::SsoLogin::finished, &loop,
                   [&](bool signedIn, const QJsonObject& answer, const QString& err) {
                     finished = true;
                     ok = signedIn;
                     result = answer;
                     error = err;
                     loop.quit();
                   });
  QString browserUrl;
  if (!login.start(server, browserUrl, error)) {
    printError(session, error);
    return 2;
  }
  // Also with --json: the address is the one thing the person needs.
  if (openBrowser) {
    session.out() << "Opening your browser to sign in at " << server << " ...\n"
                  << "If it does not open, use this link:\n";
  } else {
    session.out() << "To sign in at " << server << ", open this link in a browser:\n";
  }
  session.out() << "  " << browserUrl << '\n';
  session.out().flush();
  if (openBrowser) {
    // The address is one argument of the opener, never a command line; when
    // there is no opener the printed link is the way.
    QProcess::startDetached(QStringLiteral("xdg-open"), {browserUrl});
  }

  QTimer timeout;
  timeout.setSingleShot(true);
  QObject::connect(&timeout, &QTimer::timeout, &loop, [&] {
    error = QStringLiteral("sign-in timed out (5 minutes)");
    loop.quit();
  });
  timeout.start(kSignInWaitMs);
  if (!finished) loop.exec();
  login.cancel();
  if (!ok) {
    printError(session, error.isEmpty() ? QStringLiteral("sign-in failed") : error);
    return 2;
  }

  quillbeck::TokenGrantRecord signedIn;
  QString unread;
  if (!quillbeck::parseAnswer(result, signedIn, unread)) {
    printError(session, QStringLiteral("sign-in failed: unexpected answer: ") + unread);
    return 2;
  }
  // The same server under another address takes the sign-in, as it takes
  // a join.
  const quillbeck::ServerMatch match = matchJoined(session, server, signedIn.channels);
  QString notSaved;
  quillbeck::ServerChanges moved;
  if (!quillbeck::storeSignIn(session.store, server, result, root, &notSaved, &match, &moved)) {
    printSavedTokenError(session, notSaved, signedIn.token);
    return 2;
  }
  QStringList changes = quillbeck::serverChangeLines(match, moved);
  if (!session.jsonOutput) {
    session.out() << "Signed in to " << server << " as '" << signedIn.user << "' (" << signedIn.role
                  << ")\n"
                  << "Groups: " << joinedList(signedIn.groups, QStringLiteral("(none)")) << '\n';
    printLines(session, changes);
    session.out().flush();
    changes.clear();
  }
  changes += reconcileAll(session, server);
  if (session.jsonOutput) {
    printJson(session, withChanges(result, changes));
  } else {
    printLines(session, changes);
  }
  return 0;
}

int reconcileCmd(Session& session, QStringList) {
  const QStringList changes = reconcileAll(session);
  if (session.jsonOutput) {
    printJson(session,
              QJsonObject{{QStringLiteral("changes"), QJsonArray::fromStringList(changes)}});
  } else if (changes.isEmpty()) {
    session.out() << "Subscriptions already match all server assignments.\n";
  } else {
    printLines(session, changes);
  }
  return 0;
}

}  // namespace cli
