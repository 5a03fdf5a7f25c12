/*
 * Builds requests for the server's API, runs them off the calling thread and turns each raw result
 * into an ApiAnswer. The functions in api fill an ApiRequest with method, route, query and body;
 * ApiClient::transfer adds address, headers, token and bounds, and AnswerTransfers runs the
 * transfer on a pool thread. A QFutureWatcher brings the result back to the thread that called
 * send, where answerOf words a failure; call does the same but waits in a local event loop. The
 * pool and the AnswerNotices object are children of the QNetworkAccessManager, so they live as
 * long as it does and are shared by the clients that use it.
 */
#include "quillbeck/api_client.h"

#include <QEventLoop>
#include <QFutureWatcher>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QThreadPool>
#include <QUrlQuery>
#include <QtConcurrent/QtConcurrentRun>
#include <memory>
#include <mutex>
#include <set>

#include "answer_transfer.h"
#include "quillbeck/config.h"
#include "quillbeck/config_store.h"

namespace quillbeck {

namespace {

// Names enter a path through this. Names in a query are passed as they are, because ApiClient::url
// encodes those; encoding them here as well would encode them twice.
QString segment(const QString& name) { return pathSegment(name); }

// Body::None and Body::Empty differ on the wire: transfer sends no body for the first, and for the
// second a body of zero bytes with a content type.
ApiRequest route(const char* method, const QString& path, QueryItems query = {},
                 ApiRequest::Body body = ApiRequest::Body::None) {
  ApiRequest r;
  r.method = method;
  r.path = path;
  r.query = std::move(query);
  r.body = body;
  return r;
}

// A POST that carries no data sends an empty body.
ApiRequest post(const QString& path, QueryItems query = {}) {
  return route("POST", path, std::move(query), ApiRequest::Body::Empty);
}

// The object is kept as it is and becomes text in ApiClient::transfer.
ApiRequest withJson(const char* method, const QString& path, const QJsonObject& body) {
  ApiRequest r = route(method, path, {}, ApiRequest::Body::Json);
  r.json = body;
  return r;
}

QString boolText(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }

// Leaving an item out is not the same as sending it empty: ApiClient::url writes an empty value as
// "name=", which the server can tell from a missing one.
void addWhenGiven(QueryItems& query, const QString& name, const QString& value) {
  if (!value.isEmpty()) query.append({name, value});
}

// "60 s", "0.25 s".
QString seconds(int ms) {
  if (ms % 1000 == 0) return QStringLiteral("%1 s").arg(ms / 1000);
  return QStringLiteral("%1 s").arg(ms / 1000.0);
}

// Whole mebibytes are named as such, 67108864 as "64 MiB"; any other size is given exactly,
// 1500000 as "1500000 bytes".
QString mebibytes(qint64 bytes) {
  if (bytes % (1 << 20) == 0) return QStringLiteral("%1 MiB").arg(bytes >> 20);
  return QStringLiteral("%1 bytes").arg(bytes);
}

}  // namespace

namespace api {

ApiRequest me() { return route("GET", QStringLiteral("/api/me")); }
ApiRequest version() { return route("GET", QStringLiteral("/api/version")); }
// The same route as version(), but anonymous: transfer then leaves out the Authorization line even
// when a token is passed, so the server is asked for its identity without being given one.
ApiRequest serverIdentity(const QString& challenge) {
  ApiRequest r = route("GET", QStringLiteral("/api/version"),
                       {{QStringLiteral("identity_challenge"), challenge}});
  r.anonymous = true;
  return r;
}

ApiRequest claimStatus() {
  ApiRequest r = route("GET", QStringLiteral("/api/claim"));
  r.anonymous = true;
  return r;
}
ApiRequest claim(const QString& pin, const QString& machine) {
  ApiRequest r = post(QStringLiteral("/api/claim"),
                      {{QStringLiteral("pin"), pin}, {QStringLiteral("machine"), machine}});
  r.anonymous = true;
  return r;
}

ApiRequest users() { return route("GET", QStringLiteral("/api/users")); }
// service is sent as "1" or left out; there is no item for false.
ApiRequest createUser(const QString& user, const QString& role, bool service) {
  QueryItems query{{QStringLiteral("role"), role}};
  if (service) query.append({QStringLiteral("service"), QStringLiteral("1")});
  return post(QStringLiteral("/api/users/") + segment(user), query);
}
ApiRequest deleteUser(const QString& user) {
  return route("DELETE", QStringLiteral("/api/users/") + segment(user));
}
ApiRequest setUserDisabled(const QString& user, bool disabled) {
  return post(QStringLiteral("/api/users/%1/disabled").arg(segment(user)),
              {{QStringLiteral("value"), boolText(disabled)}});
}
// One address serves both directions: POST adds the channel and DELETE takes it away, with the
// channel named in the query both times. setUserInGroup and setGroupChannel follow the same
// pattern.
ApiRequest setUserFollows(const QString& user, const QString& channel, bool follows) {
  const QString path = QStringLiteral("/api/users/%1/channels").arg(segment(user));
  const QueryItems query{{QStringLiteral("channel"), channel}};
  return follows ? post(path, query) : route("DELETE", path, query);
}
ApiRequest setUserInGroup(const QString& user, const QString& group, bool member) {
  const QString path = QStringLiteral("/api/users/%1/groups").arg(segment(user));
  const QueryItems query{{QStringLiteral("group"), group}};
  return member ? post(path, query) : route("DELETE", path, query);
}
// Empty channels are left out here, so this request cannot carry an empty list;
// setPublisherChannels can.
ApiRequest setUserRole(const QString& user, const QString& role, const QString& channels) {
  QueryItems query{{QStringLiteral("value"), role}};
  addWhenGiven(query, QStringLiteral("channels"), channels);
  return post(QStringLiteral("/api/users/%1/role").arg(segment(user)), query);
}
ApiRequest createToken(const QString& user, const QString& name) {
  return post(QStringLiteral("/api/users/%1/tokens").arg(segment(user)),
              {{QStringLiteral("name"), name}});
}
// The route of setUserRole with the role fixed. The channels are joined by commas, "a" and "b" to
// "a,b", and an empty list still goes as "channels=", which is why ApiClient::url takes care to
// keep the "=" of an empty value.
ApiRequest setPublisherChannels(const QString& user, const QStringList& channels) {
  return post(QStringLiteral("/api/users/%1/role").arg(segment(user)),
              {{QStringLiteral("value"), QStringLiteral("publisher")},
               {QStringLiteral("channels"), channels.join(QLatin1Char(','))}});
}
// Both items go along even when they are empty, unlike the optional ones added by addWhenGiven.
ApiRequest setUserProfile(const QString& user, const QString& displayName, const QString& email) {
  return post(QStringLiteral("/api/users/%1/profile").arg(segment(user)),
              {{QStringLiteral("display_name"), displayName}, {QStringLiteral("email"), email}});
}

ApiRequest groups() { return route("GET", QStringLiteral("/api/groups")); }
ApiRequest createGroup(const QString& group) {
  return post(QStringLiteral("/api/groups/") + segment(group));
}
ApiRequest deleteGroup(const QString& group) {
  return route("DELETE", QStringLiteral("/api/groups/") + segment(group));
}
ApiRequest setGroupChannel(const QString& group, const QString& channel, bool assigned) {
  const QString path = QStringLiteral("/api/groups/%1/channels").arg(segment(group));
  const QueryItems query{{QStringLiteral("channel"), channel}};
  return assigned ? post(path, query) : route("DELETE", path, query);
}

ApiRequest invites() { return route("GET", QStringLiteral("/api/invites")); }
// user is sent in any case, groups and days when they hold text. days is passed on as the caller
// wrote it, without a check that it is a number.
ApiRequest createInvite(const QString& user, const QString& groups, const QString& days) {
  QueryItems query{{QStringLiteral("user"), user}};
  addWhenGiven(query, QStringLiteral("groups"), groups);
  addWhenGiven(query, QStringLiteral("days"), days);
  return post(QStringLiteral("/api/invites"), query);
}
ApiRequest revokeInvite(const QString& id) {
  return route("DELETE", QStringLiteral("/api/invites/") + segment(id));
}
ApiRequest redeemInvite(const QString& code, const QString& machine) {
  ApiRequest r = post(QStringLiteral("/api/invites/redeem"),
                      {{QStringLiteral("code"), code}, {QStringLiteral("machine"), machine}});
  r.anonymous = true;
  return r;
}

ApiRequest requestAccess(const QJsonObject& body) {
  ApiRequest r = withJson("POST", QStringLiteral("/api/access-requests"), body);
  r.anonymous = true;
  return r;
}
ApiRequest accessRequests() { return route("GET", QStringLiteral("/api/access-requests")); }
ApiRequest approveAccessRequest(const QString& id, const QString& groups, const QString& days) {
  QueryItems query;
  addWhenGiven(query, QStringLiteral("groups"), groups);
  addWhenGiven(query, QStringLiteral("days"), days);
  return post(QStringLiteral("/api/access-requests/%1/approve").arg(segment(id)), query);
}
ApiRequest declineAccessRequest(const QString& id) {
  return route("DELETE", QStringLiteral("/api/access-requests/") + segment(id));
}

ApiRequest channels() { return route("GET", QStringLiteral("/api/channels")); }
ApiRequest channel(const QString& channel) {
  return route("GET", QStringLiteral("/api/channels/") + segment(channel));
}
ApiRequest createChannel(const QString& channel) {
  return post(QStringLiteral("/api/channels/") + segment(channel));
}
// With an empty engine this gives the same request as the overload without one.
ApiRequest createChannel(const QString& channel, const QString& engine) {
  QueryItems query;
  addWhenGiven(query, QStringLiteral("engine"), engine);
  return post(QStringLiteral("/api/channels/") + segment(channel), query);
}
ApiRequest deleteChannel(const QString& channel) {
  return route("DELETE", QStringLiteral("/api/channels/") + segment(channel));
}
ApiRequest setChannelLaunch(const QString& channel, const QJsonObject& body) {
  return withJson("POST", QStringLiteral("/api/channels/%1/launch").arg(segment(channel)), body);
}
// The value is the caller's own text and is not limited to the "true" and "false" of boolText.
ApiRequest setChannelPublic(const QString& channel, const QString& value) {
  return post(QStringLiteral("/api/channels/%1/public").arg(segment(channel)),
              {{QStringLiteral("value"), value}});
}
ApiRequest promote(const QString& channel, const QString& build) {
  return post(QStringLiteral("/api/channels/%1/promote").arg(segment(channel)),
              {{QStringLiteral("build"), build}});
}

ApiRequest builds() { return route("GET", QStringLiteral("/api/builds")); }
ApiRequest build(const QString& build) {
  return route("GET", QStringLiteral("/api/builds/") + segment(build));
}
ApiRequest deleteBuild(const QString& build) {
  return route("DELETE", QStringLiteral("/api/builds/") + segment(build));
}
ApiRequest setBuildDisabled(const QString& build, bool disabled) {
  return post(QStringLiteral("/api/builds/%1/disabled").arg(segment(build)),
              {{QStringLiteral("value"), boolText(disabled)}});
}
// The file's path travels in the query, where ApiClient::url encodes it whole, so its slashes do
// not become parts of the route.
ApiRequest buildFile(const QString& build, const QString& path) {
  return route("GET", QStringLiteral("/api/builds/%1/files").arg(segment(build)),
               {{QStringLiteral("path"), path}});
}
// Describes method and address alone: the body is None, so ApiClient::transfer would send no
// content with it.
ApiRequest uploadBuildFile(const QString& build, const QString& path) {
  return route("PUT", QStringLiteral("/api/builds/%1/files").arg(segment(build)),
               {{QStringLiteral("path"), path}});
}
ApiRequest finalizeBuild(const QString& build) {
  return post(QStringLiteral("/api/builds/%1/finalize").arg(segment(build)));
}
ApiRequest varnSync(const QString& channel) {
  return route("GET", QStringLiteral("/api/varn/sync/") + segment(channel));
}

ApiRequest ssoStart(quint16 port, const QString& clientState) {
  return route("GET", QStringLiteral("/api/sso/start"),
               {{QStringLiteral("port"), QString::number(port)},
                {QStringLiteral("client_state"), clientState}});
}
// Anonymous because its answer is what brings the token, as SsoLogin::finished describes.
ApiRequest ssoHandoff(const QString& code) {
  ApiRequest r = withJson("POST", QStringLiteral("/api/sso/handoff"),
                          QJsonObject{{QStringLiteral("code"), code}});
  r.anonymous = true;
  return r;
}
ApiRequest ssoConfig() { return route("GET", QStringLiteral("/api/sso/config")); }
ApiRequest saveSsoConfig(const QJsonObject& body) {
  return withJson("PUT", QStringLiteral("/api/sso/config"), body);
}
ApiRequest testSsoConfig(const QJsonObject& body) {
  return withJson("POST", QStringLiteral("/api/sso/config/test"), body);
}
ApiRequest clearSsoConfig() { return route("DELETE", QStringLiteral("/api/sso/config")); }
ApiRequest ssoStatus() {
  ApiRequest r = route("GET", QStringLiteral("/api/sso/status"));
  r.anonymous = true;
  return r;
}
ApiRequest ssoMapping() { return route("GET", QStringLiteral("/api/sso/mapping")); }
ApiRequest saveSsoMapping(const QJsonObject& body) {
  return withJson("PUT", QStringLiteral("/api/sso/mapping"), body);
}

ApiRequest storage() { return route("GET", QStringLiteral("/api/storage")); }
ApiRequest saveStorage(const QJsonObject& body) {
  return withJson("PUT", QStringLiteral("/api/storage"), body);
}
ApiRequest testStorage(const QJsonObject& body) {
  return withJson("POST", QStringLiteral("/api/storage/test"), body);
}
ApiRequest forgetStorage() { return route("DELETE", QStringLiteral("/api/storage")); }

ApiRequest startBackup() { return post(QStringLiteral("/api/backup")); }
ApiRequest backups() { return route("GET", QStringLiteral("/api/backups")); }
ApiRequest saveBackupConfig(const QJsonObject& body) {
  return withJson("PUT", QStringLiteral("/api/backup/config"), body);
}
ApiRequest initBackup(const QJsonObject& body) {
  return withJson("POST", QStringLiteral("/api/backup/init"), body);
}
ApiRequest forgetBackup() { return route("DELETE", QStringLiteral("/api/backup/config")); }

// The tenant goes under the key "name", and no token is sent with it.
ApiRequest cloudRecover(const QString& tenant) {
  ApiRequest r = withJson("POST", QStringLiteral("/api/cloud/recover"),
                          QJsonObject{{QStringLiteral("name"), tenant}});
  r.anonymous = true;
  return r;
}

}  // namespace api

// The first token found wins: own, then the one of the server's entry, then the fallback. An entry
// with an empty token counts as none, and the result may be empty. It is plain text, while
// transfer takes a SendableToken, so it has to pass PlainHttpConsent::release before a request can
// carry it.
QString requestToken(const Config& config, const QString& server, const QString& own,
                     const QString& target) {
  if (!own.isEmpty()) return own;
  const ServerEntry* entry = config.findServer(server);
  if (entry && !entry->token.isEmpty()) return entry->token;
  return fallbackToken(config, server, target);
}

QString fallbackToken(const Config& config, const QString& server, const QString& target) {
  // Two servers may share an origin (published under two paths of one
  // host): the default server is the one whole address, path included.
  const bool isDefault = !config.server.isEmpty() && sameServer(server, config.server);
  // The environment's token goes to the default server or to the target, and for the default
  // server it comes before the one in config. A target that is not the default gets nothing when
  // the variable is unset, and any other server gets nothing in either case.
  const QString fromEnvironment = qEnvironmentVariable("QUILLBECK_TOKEN");
  if (!fromEnvironment.isEmpty() &&
      (isDefault || (!target.isEmpty() && sameServer(server, target)))) {
    return fromEnvironment;
  }
  return isDefault ? config.token : QString();
}

// The manager is kept by reference and must still exist when send is called. Destroying it stops
// the transfers that were started through it.
ApiClient::ApiClient(QNetworkAccessManager& network, ApiOptions options)
    : options(options), network_(network) {}

// Without query items the address comes back as apiUrl made it, with no "?". With them, a value
// such as "a+b&c" is written as "a%2Bb%26c".
QUrl ApiClient::url(const QString& server, const ApiRequest& request) {
  QUrl url = apiUrl(server, request.path);
  if (request.query.isEmpty()) return url;
  // Every item encoded whole: a "+", "&" or "%" in a name or a file's path
  // reaches the server as typed. Every item keeps its "=": QUrlQuery writes
  // an item whose value is a null text as the bare name, which a server
  // reads as no value at all (an empty list that clears would not).
  QUrlQuery items;
  for (const auto& [name, value] : request.query) {
    QString encoded = QString::fromLatin1(QUrl::toPercentEncoding(value));
    if (encoded.isNull()) encoded = QStringLiteral("");
    items.addQueryItem(QString::fromLatin1(QUrl::toPercentEncoding(name)), encoded);
  }
  url.setQuery(items);
  return url;
}

namespace {

// The transfers of one network manager, each on a thread of the manager's
// own pool: the manager's end stops those still running and waits for them.
class AnswerTransfers : public QObject {
 public:
  // Finds the manager's pool by object name among its direct children, or creates it on first use.
  // The cast rests on that name alone, so no other child of the manager may carry it. There is no
  // lock here: since it creates a child of the manager, it belongs on the manager's thread.
  static AnswerTransfers& of(QNetworkAccessManager& network) {
    const QString name = QStringLiteral("quillbeck-answer-transfers");
    auto* host = static_cast<AnswerTransfers*>(
        network.findChild<QObject*>(name, Qt::FindDirectChildrenOnly));
    if (!host) {
      host = new AnswerTransfers(&network);
      host->setObjectName(name);
    }
    return *host;
  }
  // Stops the transfers under the lock but waits without it: each task takes the same mutex to
  // remove its entry, and waiting while holding it would never end. Transfers still queued are in
  // the set too and end as they start, because runAnswerTransfer tests the flag before it sends.
  ~AnswerTransfers() override {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      for (const auto& stop : running_) stop->stop();
    }
    pool_.waitForDone();
  }

  QFuture<AnswerResult> start(const AnswerRequest& request, std::shared_ptr<AnswerStop> stop) {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      // Entered before the task is queued, so the destructor also reaches a transfer that is still
      // waiting for a thread.
      running_.insert(stop);
    }
    // The task holds its own copies of the request and of stop, so the caller's may go at once. It
    // does use this object's mutex and set, which is why the destructor has to wait for it.
    return QtConcurrent::run(&pool_, [this, request, stop] {
      AnswerResult result = runAnswerTransfer(request, stop.get());
      std::lock_guard<std::mutex> hold(mutex_);
      running_.erase(stop);
      return result;
    });
  }

 private:
  explicit AnswerTransfers(QObject* parent) : QObject(parent) {
    // A request waits for a free thread only behind many others: one server
    // that stalls holds up no other.
    pool_.setMaxThreadCount(64);
  }
  // Declared first and so destroyed last, after the mutex and the set. Its own destructor would
  // wait too late for tasks that use them, hence the explicit wait in ~AnswerTransfers.
  QThreadPool pool_;
  std::mutex mutex_;
  std::set<std::shared_ptr<AnswerStop>> running_;
};

}  // namespace

// One object per manager, found or made as in AnswerTransfers::of. Whoever connects to it hears of
// the answers to requests that any client sent through the same manager.
AnswerNotices& AnswerNotices::of(QNetworkAccessManager& network) {
  const QString name = QStringLiteral("quillbeck-answer-notices");
  auto* notices = network.findChild<AnswerNotices*>(name, Qt::FindDirectChildrenOnly);
  if (!notices) {
    notices = new AnswerNotices(&network);
    notices->setObjectName(name);
  }
  return *notices;
}

// Translates a request into what runAnswerTransfer needs and sends nothing itself. It runs on the
// caller's thread, so the worker receives finished headers and never touches the token object.
AnswerRequest ApiClient::transfer(const QString& server, const SendableToken& token,
                                  const ApiRequest& request) const {
  AnswerRequest out;
  out.method = request.method;
  out.url = url(server, request);
  // The token is asked for this very address and gives an empty text when the address is not on
  // the origin of its server; the request then goes without an Authorization line.
  const QByteArray authorization =
      request.anonymous ? QByteArray() : token.authorizationFor(out.url);
  if (!authorization.isEmpty()) out.headers.append("Authorization: " + authorization);
  if (request.body == ApiRequest::Body::Json) {
    out.headers.append("Content-Type: application/json");
  } else if (request.body == ApiRequest::Body::Empty || options.alwaysTyped) {
    out.headers.append("Content-Type: application/octet-stream");
  }
  // ifMatch is given without quotes, which are added here: abc becomes "abc" in the header.
  if (!request.ifMatch.isEmpty())
    out.headers.append("If-Match: \"" + request.ifMatch.toUtf8() + '"');
  if (request.ifAbsent) out.headers.append("If-None-Match: *");
  // A GET or DELETE never carries a body, also when it names a type.
  out.sendsBody = request.body != ApiRequest::Body::None &&
                  !(options.alwaysTyped && (request.method == "GET" || request.method == "DELETE"));
  if (request.body == ApiRequest::Body::Json)
    out.body = QJsonDocument(request.json).toJson(QJsonDocument::Compact);
  out.capBytes = options.answerCapBytes;
  out.noDataMs = options.noDataTimeoutMs;
  out.deadlineMs = options.deadlineMs;
  return out;
}

namespace {

// For a request that was redirected: " - use <address>" when the redirect
// leads to the same route below another address (a server that moved, or
// one that answers only over https), so the person knows what to type
// instead; empty when it leads anywhere else.
QString movedAdvice(const QString& server, const QUrl& requested, const QUrl& location) {
  // The route is what follows the server's base in the requested address, query included. When
  // base + "/api/me" is redirected to another base + "/api/me", cutting that same ending off the
  // new address leaves the other base, which is the advice.
  const QString base = normalizedServer(server);
  const QString asked = requested.toString(QUrl::FullyEncoded);
  const QString route = asked.startsWith(base) ? asked.mid(base.size()) : QString();
  const QString there = location.toString(QUrl::FullyEncoded);
  // No advice when the request does not lie below the base, when the redirect ends in something
  // else, such as a sign-in page, or when nothing would remain before the route.
  if (route.isEmpty() || !there.endsWith(route) || there.size() == route.size()) return QString();
  const QString moved = there.chopped(route.size());
  // The redirect leads back to the same base, so typing it again would change nothing.
  if (normalizedServer(moved) == base) return QString();
  return QStringLiteral(" - use %1").arg(moved);
}

}  // namespace

// Gives one of three results: a stopped transfer with its flag and error but no status or body, a
// failed one with whatever the server sent, or a good one with ok set. requested serves just for
// the advice on a redirect.
ApiAnswer ApiClient::answerOf(const QString& server, const QString& words, const QUrl& requested,
                              const AnswerResult& result) const {
  ApiAnswer a;
  QString stopReason;
  switch (result.stop) {
    case AnswerResult::Stop::TooLarge:
      a.tooLarge = true;
      stopReason = QStringLiteral("the answer of %1 is larger than %2")
                       .arg(normalizedServer(server), mebibytes(options.answerCapBytes));
      break;
    case AnswerResult::Stop::NoData:
      a.timedOut = true;
      stopReason = QStringLiteral("no data from %1 for %2")
                       .arg(normalizedServer(server), seconds(options.noDataTimeoutMs));
      break;
    case AnswerResult::Stop::Deadline:
    case AnswerResult::Stop::Stopped:
      a.timedOut = true;
      stopReason = QStringLiteral("the answer of %1 took longer than %2")
                       .arg(normalizedServer(server), seconds(options.deadlineMs));
      break;
    case AnswerResult::Stop::None:
      break;
  }
  if (!stopReason.isEmpty()) {
    // What a stopped answer had brought is no answer.
    a.error = QStringLiteral("%1 failed: %2").arg(words, stopReason);
    return a;
  }
  a.status = result.status;
  a.body = result.body;
  const bool failed = !result.networkError.isEmpty();
  // A failed answer is parsed even when the caller wants no JSON, since the server's own reason
  // may be in it. A body that is not a JSON object leaves json as it was and does not turn a good
  // answer into a failure.
  if (options.readJson || failed) {
    const QJsonDocument doc = QJsonDocument::fromJson(a.body);
    if (doc.isObject()) a.json = doc.object();
  }
  if (!failed) {
    a.ok = true;
    return a;
  }
  a.networkError = result.networkError;
  // With the words "Sync", status 404 and a body whose "error" is "no such channel" this gives
  // "Sync failed (HTTP 404): no such channel". Without that key the network's reason follows the
  // colon, and with status 0 the bracket is left out.
  a.error = words + QStringLiteral(" failed");
  if (a.status > 0) a.error += QStringLiteral(" (HTTP %1)").arg(a.status);
  a.error += QStringLiteral(": ");
  a.error += a.json.contains(QStringLiteral("error"))
                 ? a.json.value(QStringLiteral("error")).toString()
                 : result.networkError;
  if (!result.location.isEmpty()) a.error += movedAdvice(server, requested, result.location);
  return a;
}

// Returns at once; done is called later through the event loop, so the calling thread has to run
// one. When context is destroyed first, the transfer is stopped and done is not called. Without a
// context nothing ties the request to its caller, and whatever done captures must live until the
// answer comes.
void ApiClient::send(const QString& server, const SendableToken& token, const ApiRequest& request,
                     const QString& words, QObject* context,
                     std::function<void(const ApiAnswer&)> done) {
  // The answer is read on a thread of its own and only its result comes
  // back here: however busy this thread is, no more of the answer than its
  // cap is ever held.
  auto stop = std::make_shared<AnswerStop>();
  auto* watcher = new QFutureWatcher<AnswerResult>();
  // A caller that goes ends its request at once.
  if (context) QObject::connect(context, &QObject::destroyed, watcher, [stop] { stop->stop(); });
  const QString what = words.isEmpty() ? request.path : words;
  // A copy, because the client may be gone by the time the answer comes; answerOf needs its
  // options for the wording.
  const ApiClient bounds = *this;
  // Tells the handler whether the context still exists. hasContext is kept beside it because a
  // context that went and one that was never given both leave this pointer null.
  QPointer<QObject> guard(context);
  QObject::connect(watcher, &QFutureWatcherBase::finished, context ? context : watcher,
                   [watcher, bounds, server, what, requested = url(server, request),
                    done = std::move(done), guard, hasContext = context != nullptr] {
                     if (hasContext && !guard) return;
                     done(bounds.answerOf(server, what, requested, watcher->result()));
                   });
  const AnswerRequest exchange = transfer(server, token, request);
  QByteArray authorization;
  // Read back from the finished headers, so the notice names exactly what was sent;
  // "Authorization: " is 15 characters long. It stays empty for an anonymous request and when the
  // token was not meant for this address.
  for (const QByteArray& header : exchange.headers) {
    if (header.startsWith("Authorization: ")) authorization = header.mid(15);
  }
  // Held weakly, since the manager may be gone before the answer is reported. The notice hangs on
  // the watcher and not on context, so it also goes out when the caller has left, and it does so
  // whether the transfer succeeded or not.
  QPointer<AnswerNotices> notices(&AnswerNotices::of(network_));
  QObject::connect(watcher, &QFutureWatcherBase::finished, watcher,
                   [notices, url = exchange.url, authorization] {
                     if (notices) emit notices->answered(url, authorization);
                   });
  // The watcher has no parent and removes itself once it has reported.
  QObject::connect(watcher, &QFutureWatcherBase::finished, watcher, &QObject::deleteLater);
  // Set last, after the connections: a quick transfer could otherwise finish before anything
  // listens.
  watcher->setFuture(AnswerTransfers::of(network_).start(exchange, stop));
}

// The loop is also the context of the request. If it ends for another reason, such as the
// application quitting, answer is returned as it was built, and the loop's destruction stops the
// transfer and keeps the handler from touching these locals. Other events of this thread are
// handled during the wait, so a caller must be ready to be entered again.
ApiAnswer ApiClient::call(const QString& server, const SendableToken& token,
                          const ApiRequest& request, const QString& words) {
  ApiAnswer answer;
  bool finished = false;
  QEventLoop loop;
  send(server, token, request, words, &loop, [&](const ApiAnswer& a) {
    answer = a;
    finished = true;
    loop.quit();
  });
  // Had the handler already run, its quit would have come before exec, and the loop would wait
  // with nothing left to end it.
  if (!finished) loop.exec();
  return answer;
}

}  // namespace quillbeck
