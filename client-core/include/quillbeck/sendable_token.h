// A server's bearer token as a request may carry it. Only the person's
// plain-http answers hand one out (PlainHttpConsent::release), and every
// place that puts an "Authorization" line on a request takes nothing else:
// a sender that never asked the record has no token to send.
//
// A released token belongs to the server it was released for: it goes on a
// request to that server's origin (scheme, host and port) and on no other.
#pragma once

#include <QByteArray>
#include <QString>

class QUrl;

namespace quillbeck {

class SendableToken {
 public:
  // No token: a request goes without one.
  SendableToken() = default;

  bool isEmpty() const { return token_.isEmpty(); }
  // The server it was released for; empty for no token.
  const QString& server() const { return server_; }

  // The token for a request to url: empty unless url is on the origin of
  // the server it was released for.
  QString tokenFor(const QUrl& url) const;
  // "Bearer <token>" for a request to url, or empty as tokenFor.
  QByteArray authorizationFor(const QUrl& url) const;

 private:
  friend class PlainHttpConsent;
  SendableToken(QString server, QString token)
      : server_(std::move(server)), token_(std::move(token)) {}

  QString server_;
  QString token_;
};

}  // namespace quillbeck
