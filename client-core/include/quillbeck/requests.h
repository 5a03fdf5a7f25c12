// Requests to a quillbeckd server: the address of a route, the request with
// its bearer token, and the one-line text of a failed reply.
#pragma once

#include <QJsonObject>
#include <QNetworkRequest>
#include <QString>
#include <QUrl>

#include "quillbeck/sendable_token.h"

class QNetworkAccessManager;
class QNetworkReply;

namespace quillbeck {

// A request that receives no data for this long fails.
inline constexpr int kTransferTimeoutMs = 60000;

// A time in seconds for messages: "60 s", "0.25 s".
QString secondsText(int ms);

// The base address without trailing "/" followed by the path ("/api/...").
QUrl apiUrl(const QString& server, const QString& path);

// One path segment (a channel, build, user or group name) percent-encoded for
// use in the path given to apiUrl.
QString pathSegment(const QString& name);

// A request for the URL carrying "Authorization: Bearer <token>" when the
// token is not empty and was released for the URL's server, with the
// transfer time-out; it follows redirects only within the same scheme, host
// and port, and asks for an uncompressed answer.
QNetworkRequest authorizedRequest(const QUrl& url, const SendableToken& token,
                                  int transferTimeoutMs = kTransferTimeoutMs);

// Makes the requests sent through Qt's own network manager take the proxy
// that every other transfer of the clients takes (varn/transfer_proxy.h),
// in place of Qt's choice. A proxy that Qt cannot speak (socks4, a proxy
// reached over TLS) makes those requests fail rather than take another
// road. Called before each use of the manager; only the first call does
// anything.
void takeTransferProxies(QNetworkAccessManager& network);

// For a finished reply with an error: words + " failed", " (HTTP <status>)"
// when the server answered, ": " and the server's "error" text or else the
// network error text.
QString replyErrorText(QNetworkReply* reply, const QString& words);

// Whether two server addresses name the same origin: same scheme, host and
// port (default ports filled in), whatever their paths and trailing "/".
bool sameOrigin(const QString& a, const QString& b);

}  // namespace quillbeck
