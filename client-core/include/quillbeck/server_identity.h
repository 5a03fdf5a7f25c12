// A server is known by the identity it states, not by the address that
// reached it: one server has many addresses (a name and an IP, a proxy in
// front and its own port) and one address can front many servers (an
// ingress by host name or by path). quillbeckd states its identity, an
// Ed25519 public key, in GET /api/version; with a challenge this client
// drew at random it signs the challenge, so that no other server can claim
// the identity of one this machine follows.
#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

namespace quillbeck {

class ApiClient;

// 32 random bytes as 64 hex digits, from the system's random source.
QString newIdentityChallenge();

// The identity an answer proves for the challenge: its "server_id" when its
// "server_proof" is the signature of the challenge by that key; empty
// otherwise (why says why: the server states none, or its proof fails).
QString provenIdentity(const QJsonObject& answer, const QString& challenge, QString* why = nullptr);

// What one address proved of the server behind it.
struct IdentityCheck {
  QString server;   // the address asked, as given
  QString id;       // the identity proved; empty when none was
  QString problem;  // why none: "the identity check failed: <why>", "it states no
                    // identity (an older server)", "its proof of identity does not verify"
  // It answered and stated no identity at all: a server too old to state
  // one, never one that does.
  bool statesNone = false;
};

// Asks every server at once, without a token, for its identity (each with
// a challenge of its own) and waits in a local event loop for all answers,
// each within the client's bounds; the checks in the order of servers.
QList<IdentityCheck> checkIdentities(const ApiClient& api, const QStringList& servers);

}  // namespace quillbeck
