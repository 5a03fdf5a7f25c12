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
    QTextStream& err = session.err();
    if (!onTerminal()) {
      err << server << " is reached over plain http: its token goes unencrypted and can be read "
          << "on the way. Keep an answer with 'quillbeck server plain-http " << server
          << " yes' (send it) or '... no' (never send it), or use its https:// address.\n";
      err.flush();
      return quillbeck::PlainHttpReply::Unasked;
    }
    err << server << " is reached over plain http: its token would travel unencrypted and "
        << "could be read on the way.\nSend the token to " << server << "? [y/N] ";
    err.flush();
    std::string line;
    if (!readAnswerLine(line)) {
      err << '\n';
      err.flush();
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
  QString note;
  if (quillbeck::PlainHttpConsent(session.store.path())
          .release(server, token, plainHttpAsker(session), &note) &&
      !note.isEmpty()) {
    session.err() << quillbeck::normalizedServer(server) << ": " << note << '\n';
  }
}

}  // namespace cli
