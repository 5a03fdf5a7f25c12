// Browser sign-in: a one-shot listener on 127.0.0.1 receives the browser
// when the server sends it back with a handoff code, answers it with a small
// page and trades the code for the sign-in result (POST /api/sso/handoff).
#pragma once

#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QObject>
#include <QString>

#include "quillbeck/api_client.h"
#include "quillbeck/config_store.h"
#include "quillbeck/requests.h"

class QNetworkReply;
class QTcpServer;
class QTcpSocket;

namespace quillbeck {

class SsoLogin : public QObject {
  Q_OBJECT

 public:
  explicit SsoLogin(QObject* parent = nullptr);

  // Opens the listener and gives the address at which the browser starts:
  // server + "/api/sso/start?port=<port>&client_state=<state>". False with
  // "could not open a loopback port: ..." when no port can be opened.
  bool start(const QString& server, QString& browserUrl, QString& error);

  // Closes the listener; emits nothing.
  void cancel();

  // A request that receives no data for this long fails.
  int transferTimeoutMs = kTransferTimeoutMs;
  // The answer cap and the overall deadline of the handoff request (its
  // no-data time-out is transferTimeoutMs).
  ApiOptions apiOptions;

 signals:
  // Once, after the handoff code was redeemed (or refused). ok only when the
  // server answered an object with a non-empty "token".
  void finished(bool ok, const QJsonObject& result, const QString& err);

 private:
  void onNewConnection();
  void onLoopbackRequest(QTcpSocket* connection);
  void onHandoffAnswer(const ApiAnswer& answer);

  QTcpServer* listener_ = nullptr;
  QString server_;
  QString clientState_;
  QNetworkAccessManager network_;
  bool done_ = false;
};

// Stores a successful sign-in in config.json: the server entry (token,
// install root, "sso": true), the token of every subscription of that
// server, and the top-level "server" when it is empty. An empty install root
// keeps the entry's own, else the default root. False, with nothing
// written, when the result holds no token or config.json cannot be saved;
// error then gets the store's words for the save ("could not write <path>:
// <the system's reason>"), and stays as it was for a result without a token.
// With a match (matchServer, same_server.h) the entries of the same server
// under other addresses move into this one, as storeJoin does, and a copy of
// config.json is kept when a token that may still work goes; changes (when
// given) receives what became of them.
bool storeSignIn(const ConfigStore& store, const QString& server, const QJsonObject& result,
                 const QString& installRoot, QString* error = nullptr,
                 const ServerMatch* match = nullptr, ServerChanges* changes = nullptr);
// The same on the config.json at configPath().
bool storeSignIn(const QString& server, const QJsonObject& result, const QString& installRoot);

}  // namespace quillbeck
