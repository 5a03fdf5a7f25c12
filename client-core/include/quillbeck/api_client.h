// The client of a quillbeckd server's API: one function per route that the
// clients use (its method, path with percent-encoded segments, query and
// body), and the client that sends such a request with its bearer token and
// reads the answer within bounds: a size cap, a time-out while no data
// arrives and an overall deadline. The answer is read on a thread of the
// network manager's own, never the caller's: what it costs is its cap,
// whatever the caller's thread does meanwhile. Redirects are not followed.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QNetworkRequest>
#include <QObject>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <functional>

#include "quillbeck/requests.h"

class QNetworkAccessManager;

namespace quillbeck {

struct AnswerRequest;
struct AnswerResult;

struct Config;

using QueryItems = QList<QPair<QString, QString>>;

// One request to a route.
struct ApiRequest {
  enum class Body { None, Json, Empty };
  QByteArray method = "GET";
  QString path;  // the route with its segments percent-encoded
  QueryItems query;
  Body body = Body::None;
  QJsonObject json;        // the body when body is Json
  bool anonymous = false;  // sent without any token
  // The version of the record as it was read (its "etag"); when given, the
  // server changes the record only while it still has that version.
  QString ifMatch;
  // A first set-up of a record that was read as absent: the server writes
  // it only while it still has none (If-None-Match: *).
  bool ifAbsent = false;
};

// What a request came to.
struct ApiAnswer {
  bool ok = false;        // a 2xx answer was read whole
  int status = 0;         // HTTP status, 0 when none came
  QByteArray body;        // at most the cap
  QJsonObject json;       // the body's object; empty when it is not one
  QString error;          // "<words> failed[ (HTTP <status>)]: <why>" when not ok
  QString networkError;   // the network layer's own text of a failure
  bool timedOut = false;  // no data for the time-out, or past the deadline
  bool tooLarge = false;  // the answer passed the cap
};

// The cap of a whole-file build's manifest: the engine's cap of a document.
inline constexpr qint64 kManifestCapBytes = qint64(256) << 20;
// The cap of every other answer of the server: small JSON (a record, a
// list, an upload's receipt).
inline constexpr qint64 kJsonCapBytes = qint64(8) << 20;

// The bounds of one request. Tests set them short.
struct ApiOptions {
  qint64 answerCapBytes = kJsonCapBytes;  // larger answers are refused
  int noDataTimeoutMs = kTransferTimeoutMs;
  int deadlineMs = 300000;  // the whole request; 0: none
  // Every request names its content type (application/octet-stream when it
  // carries no data), and a GET or DELETE sends its type but never its body.
  bool alwaysTyped = false;
  // A successful answer's body is read into ApiAnswer::json; a caller that
  // reads a large answer its own way turns this off (an error answer's body
  // is read all the same, for its "error").
  bool readJson = true;
};

// The routes, one function each. A POST without data carries an empty body;
// the requests of people without an account (invite redeem, access request,
// sign-in handoff) carry no token at all.
namespace api {
ApiRequest me();
ApiRequest version();
// The version record with the server's identity proved for the challenge
// (server_identity.h); asked without a token.
ApiRequest serverIdentity(const QString& challenge);

// A server in claim mode: whether it offers claiming and has been claimed,
// and the claim itself with the server's PIN, which answers the first
// admin's token. Both are asked without a token.
ApiRequest claimStatus();
ApiRequest claim(const QString& pin, const QString& machine);

ApiRequest users();
ApiRequest createUser(const QString& user, const QString& role, bool service);
ApiRequest deleteUser(const QString& user);
ApiRequest setUserDisabled(const QString& user, bool disabled);
ApiRequest setUserFollows(const QString& user, const QString& channel, bool follows);
ApiRequest setUserInGroup(const QString& user, const QString& group, bool member);
ApiRequest setUserRole(const QString& user, const QString& role, const QString& channels);
ApiRequest createToken(const QString& user, const QString& name);
// A publisher's whole allow-list; an empty list is sent too (it clears).
ApiRequest setPublisherChannels(const QString& user, const QStringList& channels);
// Both fields always sent; an empty one clears it.
ApiRequest setUserProfile(const QString& user, const QString& displayName, const QString& email);

ApiRequest groups();
ApiRequest createGroup(const QString& group);
ApiRequest deleteGroup(const QString& group);
ApiRequest setGroupChannel(const QString& group, const QString& channel, bool assigned);

ApiRequest invites();
ApiRequest createInvite(const QString& user, const QString& groups, const QString& days);
ApiRequest revokeInvite(const QString& id);
ApiRequest redeemInvite(const QString& code, const QString& machine);

ApiRequest requestAccess(const QJsonObject& body);
ApiRequest accessRequests();
ApiRequest approveAccessRequest(const QString& id, const QString& groups, const QString& days);
ApiRequest declineAccessRequest(const QString& id);

ApiRequest channels();
ApiRequest channel(const QString& channel);
ApiRequest createChannel(const QString& channel);
// A channel of that engine ("varn"); an empty engine sends none.
ApiRequest createChannel(const QString& channel, const QString& engine);
ApiRequest deleteChannel(const QString& channel);
ApiRequest setChannelLaunch(const QString& channel, const QJsonObject& body);
ApiRequest setChannelPublic(const QString& channel, const QString& value);
ApiRequest promote(const QString& channel, const QString& build);

ApiRequest builds();
ApiRequest build(const QString& build);
ApiRequest deleteBuild(const QString& build);
ApiRequest setBuildDisabled(const QString& build, bool disabled);
ApiRequest buildFile(const QString& build, const QString& path);
ApiRequest uploadBuildFile(const QString& build, const QString& path);
ApiRequest finalizeBuild(const QString& build);
ApiRequest varnSync(const QString& channel);

ApiRequest ssoStart(quint16 port, const QString& clientState);
ApiRequest ssoHandoff(const QString& code);
ApiRequest ssoConfig();
ApiRequest saveSsoConfig(const QJsonObject& body);
ApiRequest testSsoConfig(const QJsonObject& body);
ApiRequest clearSsoConfig();
// Whether the server offers organisation sign-in; asked without a token.
ApiRequest ssoStatus();
ApiRequest ssoMapping();
ApiRequest saveSsoMapping(const QJsonObject& body);

ApiRequest storage();
ApiRequest saveStorage(const QJsonObject& body);
ApiRequest testStorage(const QJsonObject& body);
ApiRequest forgetStorage();

ApiRequest startBackup();
ApiRequest backups();
ApiRequest saveBackupConfig(const QJsonObject& body);
ApiRequest initBackup(const QJsonObject& body);
ApiRequest forgetBackup();

// The hosted offering's own service: a recovery invite for a tenant's
// registered contact, asked without a token.
ApiRequest cloudRecover(const QString& tenant);
}  // namespace api

// The token a request to the server carries: own (a subscription's, a
// command's) when it is not empty, else the token of the server's entry in
// the configuration, else fallbackToken.
QString requestToken(const Config& config, const QString& server, const QString& own = QString(),
                     const QString& target = QString());

// The token a request to the server carries when nothing more specific is
// known. QUILLBECK_TOKEN, set for this process, goes to the server the
// command targets (target; empty when it names none) and to the configured
// default server; the configuration's "token" goes only to the configured
// default server. A server is the default one (or the target) only by its
// whole address, path included (sameServer): another server published
// under another path of the same host gets neither. Empty otherwise.
QString fallbackToken(const Config& config, const QString& server,
                      const QString& target = QString());

// Tells of each answer that a request sent through one network manager came
// to, on the manager's thread, once the request's own handler has run: for
// watchers of all traffic (a log, a test), since these requests do not pass
// through the manager's own replies.
class AnswerNotices : public QObject {
  Q_OBJECT
 public:
  static AnswerNotices& of(QNetworkAccessManager& network);

 signals:
  // The request's address and its "Authorization" value (empty: none).
  void answered(const QUrl& url, const QByteArray& authorization);

 private:
  explicit AnswerNotices(QObject* parent) : QObject(parent) {}
};

class ApiClient {
 public:
  explicit ApiClient(QNetworkAccessManager& network, ApiOptions options = {});

  ApiOptions options;

  // The address of the request on the server, query items encoded whole.
  static QUrl url(const QString& server, const ApiRequest& request);

  // Sends the request and calls done once with the answer, on context's
  // thread; nothing is called when context goes first. words names the
  // request in a failure.
  void send(const QString& server, const SendableToken& token, const ApiRequest& request,
            const QString& words, QObject* context, std::function<void(const ApiAnswer&)> done);
  // The same, waiting in a local event loop.
  ApiAnswer call(const QString& server, const SendableToken& token, const ApiRequest& request,
                 const QString& words);

 private:
  // The transfer of a request: its address, token, headers, body and bounds.
  AnswerRequest transfer(const QString& server, const SendableToken& token,
                         const ApiRequest& request) const;
  // What the transfer came to, as the caller reads it; words name the
  // request, requested is its address.
  ApiAnswer answerOf(const QString& server, const QString& words, const QUrl& requested,
                     const AnswerResult& result) const;
  QNetworkAccessManager& network_;
};

}  // namespace quillbeck
