#include "quillbeck/reconciler.h"

#include <QJsonArray>
#include <QPointer>
#include <QSet>
#include <algorithm>

#include "quillbeck/config.h"
#include "quillbeck/plain_http_consent.h"

namespace quillbeck {

namespace {

// The server's rule for the names of its channels: 1 to 128 ASCII letters,
// digits, "-", "." and "_", neither "." nor "..", and no device name before
// the first ".". A name from a server that breaks it (a line break, a
// direction mark, an endless name) never becomes a folder or a
// subscription.
bool isChannelName(const QString& channel) {
  if (channel.isEmpty() || channel.size() > 128) return false;
  for (const QChar c : channel) {
    const char16_t u = c.unicode();
    const bool allowed = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') ||
                         (u >= '0' && u <= '9') || u == '-' || u == '.' || u == '_';
    if (!allowed) return false;
  }
  if (channel == QLatin1String(".") || channel == QLatin1String("..")) return false;
  const QString stem = channel.section(QLatin1Char('.'), 0, 0).toUpper();
  static const QStringList kDevices = {QStringLiteral("CON"), QStringLiteral("PRN"),
                                       QStringLiteral("AUX"), QStringLiteral("NUL")};
  if (kDevices.contains(stem)) return false;
  return !(stem.size() == 4 &&
           (stem.startsWith(QLatin1String("COM")) || stem.startsWith(QLatin1String("LPT"))) &&
           stem.at(3) >= QLatin1Char('1') && stem.at(3) <= QLatin1Char('9'));
}

// Whether config.json still holds the server with that token: a walk asks
// and follows only an entry as it is stored now.
bool holdsEntry(const Config& config, const QString& server, const QString& token) {
  for (const ServerEntry& stored : config.servers) {
    if (sameServer(stored.server, server) && stored.token == token) return true;
  }
  return false;
}

}  // namespace

ReconciledServer& ReconcileWalk::of(const QString& server) {
  for (ReconciledServer& asked : servers) {
    if (asked.server == server) return asked;
  }
  servers.append({server, {}, {}});
  return servers.last();
}

void ReconcileWalk::addProblem(const QString& server, const QString& kind, const QString& line) {
  ReconciledServer& asked = of(server);
  asked.problems.append(line);
  if (!asked.kinds.contains(kind)) asked.kinds.append(kind);
}

Reconciler::Reconciler(QObject* parent) : Reconciler(ConfigStore(), parent) {}

Reconciler::Reconciler(ConfigStore store, QObject* parent)
    : QObject(parent), store_(std::move(store)) {}

quint64 Reconciler::start() {
  const quint64 id = ++lastWalk_;
  Walk walk;
  const QList<ServerEntry> servers = store_.read().servers;
  // The tokens go out of the record one server after the other, as the
  // person may be asked about each; no request leaves before all are.
  const PlainHttpConsent consent(store_.path());
  std::vector<SendableToken> tokens;
  for (const ServerEntry& entry : servers) {
    // A server without a token is not asked, nor one whose token the person
    // refused to send over plain http, nor one removed (or given another
    // token) since the walk began.
    const std::optional<SendableToken> token =
        entry.token.isEmpty() || !holdsEntry(store_.read(), entry.server, entry.token)
            ? std::nullopt
            : consent.release(entry.server, entry.token, asker);
    if (!token) continue;
    Asked asked;
    asked.entry = entry;
    walk.asked.push_back(asked);
    tokens.push_back(*token);
  }
  walk.waiting = walk.asked.size();
  if (walk.waiting == 0) {
    walks_.emplace(id, std::move(walk));
    finishWalk(id);
    return id;
  }
  const std::vector<Asked> asked = walk.asked;
  walks_.emplace(id, std::move(walk));
  // Every server at once, but no server twice: a request out to it with the
  // same token (an earlier walk's) answers this walk too. The answers come
  // on this object's thread and never after it is gone (the requests end
  // with it).
  for (std::size_t i = 0; i < asked.size(); ++i) {
    const ServerEntry& entry = asked[i].entry;
    auto out = std::find_if(requests_.begin(), requests_.end(), [&entry](const Request& r) {
      return sameServer(r.entry.server, entry.server) && r.entry.token == entry.token;
    });
    if (out != requests_.end()) {
      out->waiters.emplace_back(id, i);
      continue;
    }
    Request request;
    request.id = ++lastRequest_;
    request.entry = entry;
    request.waiters.emplace_back(id, i);
    requests_.push_back(request);
    ApiClient client(network_, apiOptions);
    client.send(
        entry.server, tokens[i], api::me(), QString(), this,
        [this, request = request.id](const ApiAnswer& answer) { onMeAnswer(request, answer); });
  }
  return id;
}

bool Reconciler::finishWalk(quint64 id) {
  const auto found = walks_.find(id);
  if (found == walks_.end()) return true;
  const Walk done = std::move(found->second);
  walks_.erase(found);
  ReconcileWalk walk;
  walk.id = id;
  QStringList changes;
  for (const Asked& asked : done.asked) {
    // An answer that counts for no stored entry says nothing of the server:
    // the walk does not count it as asked.
    if (!asked.counted) continue;
    changes.append(asked.lines);
    walk.of(asked.entry.server);  // asked, with or without trouble
    for (const auto& [kind, line] : asked.problems) walk.addProblem(asked.entry.server, kind, line);
    walk.changes.append(asked.applied);
  }
  const QPointer<Reconciler> alive(this);
  emit walked(walk);
  if (!alive) return false;
  emit finished(changes);
  return alive;
}

void Reconciler::onMeAnswer(quint64 requestId, const ApiAnswer& answer) {
  const auto out = std::find_if(requests_.begin(), requests_.end(),
                                [requestId](const Request& r) { return r.id == requestId; });
  if (out == requests_.end()) return;
  const Request request = *out;
  requests_.erase(out);
  // What the answer comes to, found once for all the walks that wait for it.
  Asked outcome;
  outcome.entry = request.entry;
  const ServerEntry& entry = outcome.entry;
  if (!answer.ok) {
    problem(outcome,
            answer.status == 0 ? QStringLiteral("unreachable") : QString::number(answer.status),
            QStringLiteral("%1: reconcile failed: %2").arg(entry.server, answer.error));
  } else {
    // Only a clear list of channels may retire anything.
    const QJsonValue channels = answer.json.value(QStringLiteral("channels"));
    if (!answer.json.isEmpty() && channels.isArray()) {
      QStringList assigned;
      for (const QJsonValue& v : channels.toArray()) {
        if (v.isString()) assigned.append(v.toString());
      }
      reconcile(outcome, assigned);
    } else {
      problem(outcome, QStringLiteral("answer"),
              QStringLiteral("%1: reconcile failed: %2 answered without a channel list")
                  .arg(entry.server, api::me().path));
    }
  }
  // The oldest walk that waits takes the answer whole; a later one learns
  // only the server's trouble, as what was added or retired is told once.
  QStringList troubleLines;
  for (const auto& problem : outcome.problems) troubleLines.append(problem.second);
  std::vector<quint64> ended;
  bool first = true;
  for (const auto& [walkId, index] : request.waiters) {
    const auto walk = walks_.find(walkId);
    if (walk == walks_.end() || index >= walk->second.asked.size()) continue;
    Asked& asked = walk->second.asked[index];
    if (asked.answered) continue;
    asked.answered = true;
    asked.counted = outcome.counted;
    asked.problems = outcome.problems;
    asked.lines = first ? outcome.lines : troubleLines;
    if (first) asked.applied = outcome.applied;
    first = false;
    if (--walk->second.waiting == 0) ended.push_back(walkId);
  }
  if (!outcome.applied.isEmpty()) {
    // What this answer stored is news now, not once the slowest server
    // answered. A slot may end this object, or wait in an event loop of its
    // own while walks end: what it is given is its own copy.
    const QString server = outcome.entry.server;
    const QStringList lines = outcome.applied;
    const QPointer<Reconciler> alive(this);
    emit applied(server, lines);
    if (!alive) return;
  }
  std::sort(ended.begin(), ended.end());
  for (const quint64 walkId : ended) {
    if (!finishWalk(walkId)) return;
  }
}

void Reconciler::reconcile(Asked& asked, const QStringList& assigned) {
  const ServerEntry& entry = asked.entry;
  const QString server = normalizedServer(entry.server);
  QStringList lines;
  QList<QString> channels;  // the assigned channels that may be followed, each once
  QSet<QString> wanted;
  qsizetype refused = 0;
  for (const QString& channel : assigned) {
    if (!isChannelName(channel)) {
      ++refused;
      continue;
    }
    if (!wanted.contains(channel)) channels.append(channel);
    wanted.insert(channel);
  }
  // The names themselves are not repeated: they may hold anything.
  if (refused > 0) {
    lines.append(QStringLiteral("%1: skipped %2 assigned channel(s) whose name breaks the "
                                "server's name rule")
                     .arg(server)
                     .arg(refused));
  }
  QStringList changed;  // every line of the pass below, in order
  QStringList applied;  // the lines of those that add or retire
  QString error;
  bool stale = false;  // the entry that asked is no longer stored
  // One short step under the lock: the server was asked before it, and each
  // pass below goes once over the subscriptions.
  const bool saved = store_.update(
      [&](Config& config) {
        changed.clear();
        applied.clear();
        // The answer is the assignments of the token that asked: a server
        // removed meanwhile gets no subscriptions back, and one whose token
        // was replaced (another join) is followed by the walk that asks
        // with the new token.
        stale = !holdsEntry(config, server, entry.token);
        if (stale) return false;
        QList<Subscription> kept;
        QSet<QString> present;
        for (const Subscription& sub : config.subscriptions) {
          const bool ours = sameServer(sub.server, server);
          if (sub.managed && ours && !wanted.contains(sub.channel)) {
            applied.append(
                QStringLiteral("retired '%1' (no longer assigned; files kept)").arg(sub.name));
            changed.append(applied.last());
            continue;
          }
          if (ours) present.insert(sub.channel);
          kept.append(sub);
        }
        config.subscriptions = kept;
        QList<Subscription> additions;
        for (const QString& channel : channels) {
          if (present.contains(channel)) continue;
          Subscription sub;
          sub.server = server;
          sub.channel = channel;
          sub.token = entry.token;
          sub.managed = true;
          additions.append(sub);
        }
        const QList<AddedSubscription> results = addSubscriptions(config, additions);
        for (qsizetype i = 0; i < results.size(); ++i) {
          const AddedSubscription& r = results.at(i);
          if (r.ok) {
            applied.append(QStringLiteral("subscribed '%1' (%2 @ %3)")
                               .arg(r.added.name, r.added.channel, server));
            changed.append(applied.last());
          } else {
            changed.append(QStringLiteral("%1: could not subscribe '%2': %3")
                               .arg(server, additions.at(i).channel, r.error));
          }
        }
        return !changed.isEmpty();
      },
      &error);
  // An answer that counts for no stored entry says nothing of the server.
  if (saved && stale) return;
  asked.counted = true;
  asked.lines.append(lines);
  for (const QString& line : lines) asked.problems.append({QStringLiteral("names"), line});
  // The pass's lines stay when the file could not take them: the line
  // after them says so.
  asked.lines.append(changed);
  for (const QString& line : changed) {
    if (!applied.contains(line)) asked.problems.append({QStringLiteral("subscribe"), line});
  }
  // The store's own words name the file and the system's reason.
  if (!saved) {
    asked.lines.append(QStringLiteral("%1: %2").arg(
        server, error.isEmpty() ? QStringLiteral("could not write config") : error));
    asked.problems.append({QStringLiteral("config"), asked.lines.last()});
  } else {
    asked.applied = applied;
  }
}

void Reconciler::problem(Asked& asked, const QString& kind, const QString& line) {
  // A failure of an entry removed (or given another token) while its
  // request was out says nothing of what config.json holds now; one that
  // cannot be read is not taken for gone.
  QString unreadable;
  const Config config = store_.read(&unreadable);
  if (unreadable.isEmpty() && !holdsEntry(config, asked.entry.server, asked.entry.token)) return;
  asked.counted = true;
  asked.lines.append(line);
  asked.problems.append({kind, line});
}

}  // namespace quillbeck
