#include "plain_http_question.h"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "quillbeck/config.h"

namespace cli {

namespace {

bool onTerminal() { return ::isatty(STDIN_FILENO) == 1 && ::isatty(STDERR_FILENO) == 1; }

// One line of standard input without its line end; false at its end.
bool readAnswerLine(std::string& line) {
  line.clear();
  for (int c = std::getchar(); c != EOF; c = std::getchar()) {
    if (c == '\n') return true;
    line.push_back(static_cast<char>(c));
  }
  return !line.empty();
}

}  // namespace

quillbeck::PlainHttpAsker plainHttpAsker(Session& session) {
  return [&session](const QString& address) {
    const QString server = quillbeck::normalizedServer(address);
    // Told once, or asked once until the input ended, in this run.
    const auto earlier = session.plainHttpReplies.constFind(server);
    if (earlier != session.plainHttpReplies.constEnd()) return *earlier;
    QTextStream& err = session.err();
    // Through a proxy that is another machine, the token is read there too.
    const QString proxy = quillbeck::plainHttpProxy(server);
    const QString reached = proxy.isEmpty()
                                ? QStringLiteral("over plain http")
                                : QStringLiteral("over plain http through the proxy %1").arg(proxy);
    if (!onTerminal()) {
      err << server << " is reached " << reached << ": its token goes unencrypted and can be read "
          << "on the way. Keep an answer with 'quillbeck server plain-http " << server
          << " yes' (send it) or '... no' (never send it), or use its https:// address.\n";
      err.flush();
      session.plainHttpReplies.insert(server, quillbeck::PlainHttpReply::Unasked);
      return quillbeck::PlainHttpReply::Unasked;
    }
    err << server << " is reached " << reached << ": its token would travel unencrypted and "
        << "could be read on the way.\nSend the token to " << server << "? [y/N] ";
    err.flush();
    std::string line;
    if (!readAnswerLine(line)) {
      err << '\n';
      err.flush();
      session.plainHttpReplies.insert(server, quillbeck::PlainHttpReply::Pending);
      return quillbeck::PlainHttpReply::Pending;
    }
    const QString answer = QString::fromLocal8Bit(line.c_str()).trimmed().toLower();
    return answer == QLatin1String("y") || answer == QLatin1String("yes")
               ? quillbeck::PlainHttpReply::Yes
               : quillbeck::PlainHttpReply::No;
  };
}

void askAboutStoredToken(Session& session, const QString& server, const QString& token) {
  // Releasing the token asks about it where nobody was asked, and keeps the
  // answer; nothing is sent here.
  const QString key = quillbeck::normalizedServer(server);
  QString note;
  if (quillbeck::PlainHttpConsent(session.store.path())
          .release(server, token, plainHttpAsker(session), &note)) {
    if (!note.isEmpty()) session.err() << key << ": " << note << '\n';
    return;
  }
  // Stored, but held back: the person learns it now, not at the first
  // command that finds nothing sent.
  session.err() << key << ": the token is stored, but it is not sent - " << note
                << " ('quillbeck server plain-http " << key << " yes' sends it)\n";
}

bool credentialsMayGo(Session& session, const QString& server) {
  const QString key = quillbeck::normalizedServer(server);
  const quillbeck::PlainHttpConsent consent(session.store.path());
  QString note;
  if (consent.allows(server, plainHttpAsker(session), &note)) {
    if (!note.isEmpty()) session.err() << key << ": " << note << '\n';
    return true;
  }
  if (consent.readable() && consent.answer(server) == quillbeck::PlainHttpAnswer::No) {
    printError(session, QStringLiteral("you chose not to send credentials to %1 over plain http - "
                                       "use its https:// address or 'quillbeck server plain-http "
                                       "%1 yes'")
                            .arg(key));
  } else {
    printError(session, QStringLiteral("nothing was sent to %1 - %2").arg(key, note));
  }
  return false;
}

}  // namespace cli
