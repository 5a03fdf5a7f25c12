/*
 * Gives out a token only for a url of the same origin as its server, bare or as a Bearer header
 * value; empty means none.
 */
#include "quillbeck/sendable_token.h"

#include <QUrl>

#include "quillbeck/requests.h"

namespace quillbeck {

QString SendableToken::tokenFor(const QUrl& url) const {
  if (token_.isEmpty() || !sameOrigin(server_, url.toString())) return QString();
  return token_;
}

QByteArray SendableToken::authorizationFor(const QUrl& url) const {
  const QString token = tokenFor(url);
  if (token.isEmpty()) return QByteArray();
  return QByteArrayLiteral("Bearer ") + token.toUtf8();
}

}  // namespace quillbeck
