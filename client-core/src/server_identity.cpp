/*
 * Asks servers who they are and checks the proof that comes back. Each server gets a fresh
 * challenge of its own, and provenIdentity accepts the stated id only if the signature over that
 * challenge verifies with the id as the key. checkIdentities blocks its caller in a local event
 * loop until each request has ended.
 */
#include "quillbeck/server_identity.h"

#include <QEventLoop>
#include <QObject>
#include <QRandomGenerator>

#include "quillbeck/api_client.h"
#include "varn/signing.h"

namespace quillbeck {

namespace {

// The text a server signs for a challenge; the server writes the same.
QByteArray proofMessage(const QString& challenge) {
  return QByteArrayLiteral("quillbeck server identity\n") + challenge.toLatin1();
}

}  // namespace

QString newIdentityChallenge() {
  QByteArray bytes(32, Qt::Uninitialized);
  QRandomGenerator::system()->generate(bytes.begin(), bytes.end());
  return QString::fromLatin1(bytes.toHex());
}

QString provenIdentity(const QJsonObject& answer, const QString& challenge, QString* why) {
  const QString id = answer.value(QStringLiteral("server_id")).toString();
  const QString proof = answer.value(QStringLiteral("server_proof")).toString();
  if (id.isEmpty()) {
    if (why) *why = QStringLiteral("it states no identity (an older server)");
    return {};
  }
  const QByteArray message = proofMessage(challenge);
  // An empty challenge is refused, as a signature over a fixed text would say nothing about this
  // request.
  if (challenge.isEmpty() ||
      !varn::verifyDetached(id.toStdString(), std::string_view(message.constData(), message.size()),
                            proof.toStdString())) {
    if (why) *why = QStringLiteral("its proof of identity does not verify");
    return {};
  }
  // One key, one way of writing it: hex digits of either case name it.
  return id.toLower();
}

QList<IdentityCheck> checkIdentities(const ApiClient& api, const QStringList& servers) {
  QList<IdentityCheck> checks;
  if (servers.isEmpty()) return checks;
  ApiClient client = api;
  QEventLoop loop;
  QObject context;
  qsizetype waiting = servers.size();
  for (const QString& server : servers) checks.append(IdentityCheck{server, {}, {}, false});
  for (qsizetype i = 0; i < servers.size(); ++i) {
    const QString challenge = newIdentityChallenge();
    client.send(servers.at(i), {}, api::serverIdentity(challenge),
                QStringLiteral("the identity check"), &context,
                [&, i, challenge](const ApiAnswer& answer) {
                  // Filled by index, so the answers may come in any order while checks keeps that
                  // of servers.
                  IdentityCheck& check = checks[i];
                  if (!answer.ok) {
                    check.problem = answer.error;
                  } else {
                    check.id = provenIdentity(answer.json, challenge, &check.problem);
                    // True only for an answer without the field: a failed request or a proof that
                    // does not verify leaves it false.
                    check.statesNone = !answer.json.contains(QStringLiteral("server_id"));
                  }
                  if (--waiting == 0) loop.quit();
                });
  }
  // If all answers came while sending, quit() has already run and exec() would never end.
  if (waiting > 0) loop.exec();
  return checks;
}

}  // namespace quillbeck
