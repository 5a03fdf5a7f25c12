// The question "Send the token to <server> over plain http?" for a server
// nobody was asked about, as the background senders raise it (the scheduled
// syncs, the reconcile, the pages' own reads). Such a sender holds the token
// back and goes on; the question waits, without a modal box, in the tray's
// notice and on the Servers page until the person answers. The answer goes
// into the plain-http record beside config.json, as every other answer.
#pragma once

#include <QFileSystemWatcher>
#include <QObject>
#include <QSet>
#include <QStringList>

#include "quillbeck/plain_http_consent.h"

class PlainHttpQuestions : public QObject {
  Q_OBJECT

 public:
  // The one set of questions of this program, made on the first call; it
  // lives on the thread of the application object.
  static PlainHttpQuestions* instance();

  // The asker of a sender that cannot wait for the person: it answers
  // Pending (the token is held back this time) and raises the server's
  // question, once per server. Safe to call on any thread.
  static quillbeck::PlainHttpAsker backgroundAsker();

  // The servers whose question waits for an answer, in the order raised.
  QStringList waiting() const;
  // Whether the server's question waits for an answer.
  bool waits(const QString& server) const;
  // Reads the record again: a question that was answered there another way
  // (the command-line client, another window) stops waiting, with answered.
  // Runs by itself whenever the record's folder changes while a question
  // waits.
  void lookAgain();

  // Keeps the person's answer for the server in the record, and the question
  // stops waiting. False with why when it cannot be kept (it still waits).
  bool answer(const QString& server, bool yes, QString* error = nullptr);
  // The answer came another way (a dialog of a page kept it): a waiting
  // question stops waiting, and answered is emitted as for answer(); the
  // server is not asked about again in this program.
  void settled(const QString& server, bool yes);

 signals:
  // A server's question is raised for the first time in this program.
  void raised(const QString& server);
  // The person answered the waiting question about the server, and the
  // answer is kept (or, from a page's dialog, tried).
  void answered(const QString& server, bool yes);

 private:
  PlainHttpQuestions() = default;
  void raise(const QString& server);
  // Follows the record's file and folder while a question waits.
  void watchRecord();
  QFileSystemWatcher* recordWatch_ = nullptr;

  // Record path and server, "<path>\n<server>".
  QStringList waiting_;
  QSet<QString> raisedOnce_;
};

class QWidget;

// "Send the token to <server> over plain http? …", as the pages ask it.
QString plainHttpQuestionText(const QString& server);
// Keeps the person's answer to the waiting question; a box over parent says
// so when it cannot be kept (the question then still waits).
void answerPlainHttpQuestion(QWidget* parent, const QString& server, bool yes);
