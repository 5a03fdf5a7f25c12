#include "common/plain_http_questions.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QTimer>
#include <QMessageBox>
#include <QMetaObject>

#include "common/server_helpers.h"
#include "quillbeck/config.h"

namespace {

// A question belongs to one record (the one beside the config.json in use)
// and one server of it.
QString key(const QString& server) {
  return quillbeck::PlainHttpConsent().path() + QLatin1Char('\n') +
         quillbeck::normalizedServer(server);
}

QString serverOf(const QString& key) { return key.section(QLatin1Char('\n'), 1); }

}  // namespace

PlainHttpQuestions* PlainHttpQuestions::instance() {
  // Kept for the whole run of the program.
  static PlainHttpQuestions* const questions = [] {
    auto* made = new PlainHttpQuestions;
    // Its questions are raised and answered on the application's thread,
    // whichever thread asked first.
    made->moveToThread(QCoreApplication::instance()->thread());
    return made;
  }();
  return questions;
}

quillbeck::PlainHttpAsker PlainHttpQuestions::backgroundAsker() {
  PlainHttpQuestions* questions = instance();
  return [questions](const QString& server) {
    // The sender may run on another thread: the question is raised on the
    // questions' own.
    QMetaObject::invokeMethod(
        questions, [questions, server] { questions->raise(server); }, Qt::QueuedConnection);
    return quillbeck::PlainHttpReply::Pending;
  };
}

void PlainHttpQuestions::raise(const QString& server) {
  const QString k = key(server);
  if (raisedOnce_.contains(k)) return;
  // A question answered meanwhile (the sender looked before the answer was
  // kept) is not raised again.
  if (quillbeck::PlainHttpConsent().answer(server) != quillbeck::PlainHttpAnswer::None) return;
  raisedOnce_.insert(k);
  waiting_.append(k);
  watchRecord();
  emit raised(serverOf(k));
}

void PlainHttpQuestions::watchRecord() {
  if (!recordWatch_) {
    recordWatch_ = new QFileSystemWatcher(this);
    // A change settles before it is read: a writer replaces the file in
    // steps.
    auto* settle = new QTimer(this);
    settle->setSingleShot(true);
    settle->setInterval(100);
    connect(settle, &QTimer::timeout, this, &PlainHttpQuestions::lookAgain);
    connect(recordWatch_, &QFileSystemWatcher::fileChanged, settle, qOverload<>(&QTimer::start));
    connect(recordWatch_, &QFileSystemWatcher::directoryChanged, settle,
            qOverload<>(&QTimer::start));
  }
  const QString record = quillbeck::PlainHttpConsent().path();
  const QString folder = QFileInfo(record).absolutePath();
  if (QFileInfo::exists(folder) && !recordWatch_->directories().contains(folder))
    recordWatch_->addPath(folder);
  if (QFileInfo::exists(record) && !recordWatch_->files().contains(record))
    recordWatch_->addPath(record);
}

bool PlainHttpQuestions::waits(const QString& server) const { return waiting_.contains(key(server)); }

void PlainHttpQuestions::lookAgain() {
  const quillbeck::PlainHttpConsent consent;
  const QString prefix = consent.path() + QLatin1Char('\n');
  for (const QString& k : QStringList(waiting_)) {
    if (!k.startsWith(prefix)) continue;
    const quillbeck::PlainHttpAnswer answer = consent.answer(serverOf(k));
    if (answer == quillbeck::PlainHttpAnswer::None) continue;
    settled(serverOf(k), answer == quillbeck::PlainHttpAnswer::Yes);
  }
  // A record replaced by another writer is a new file to follow.
  if (!waiting_.isEmpty()) watchRecord();
}

QStringList PlainHttpQuestions::waiting() const {
  const QString prefix = quillbeck::PlainHttpConsent().path() + QLatin1Char('\n');
  QStringList servers;
  for (const QString& k : waiting_)
    if (k.startsWith(prefix)) servers << serverOf(k);
  return servers;
}

bool PlainHttpQuestions::answer(const QString& server, bool yes, QString* error) {
  // An answer that cannot be kept leaves the question waiting: the senders
  // still hold the token back.
  if (!quillbeck::PlainHttpConsent().record(
          server, yes ? quillbeck::PlainHttpAnswer::Yes : quillbeck::PlainHttpAnswer::No, error))
    return false;
  settled(server, yes);
  return true;
}

void PlainHttpQuestions::settled(const QString& server, bool yes) {
  const QString k = key(server);
  // Asked once: a later sender does not raise it again in this program.
  raisedOnce_.insert(k);
  if (waiting_.removeAll(k) > 0) emit answered(serverOf(k), yes);
}

QString plainHttpQuestionText(const QString& server) {
  return QStringLiteral(
             "Send the token to %1 over plain http? Anyone on the way could read it; nothing is "
             "sent to it until you answer.")
      .arg(displayServerUrl(server));
}

void answerPlainHttpQuestion(QWidget* parent, const QString& server, bool yes) {
  QString why;
  if (PlainHttpQuestions::instance()->answer(server, yes, &why)) return;
  QMessageBox::warning(parent, QStringLiteral("Unencrypted connection"),
                       QStringLiteral("Your answer about %1 could not be kept (%2). Its token is "
                                      "not sent until an answer is kept.")
                           .arg(displayServerUrl(server), why));
}
