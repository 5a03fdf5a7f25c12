// Brings the server-managed subscriptions of config.json into line with the
// channels each server assigns to the user of its token (GET /api/me): adds
// a managed subscription for every newly assigned channel and retires the
// managed ones no longer assigned (their files stay). Subscriptions the user
// made are never touched.
#pragma once

#include <QList>
#include <QNetworkAccessManager>
#include <QObject>
#include <QStringList>
#include <map>
#include <utility>
#include <vector>

#include "quillbeck/api_client.h"
#include "quillbeck/config_store.h"
#include "quillbeck/plain_http_consent.h"

namespace quillbeck {

// What one walk did, told apart: the subscriptions it added or retired and
// stored, and for every server it asked (in config.json's order) the lines
// that are no change: its request failed, its answer held no channel list
// or names that break the name rule, a channel could not be subscribed,
// config.json could not be written. A server asked whose answer was applied
// in full has no line.
struct ReconciledServer {
  QString server;  // as config.json writes it
  QStringList problems;
  // What kinds of trouble the problems are, each once, in order:
  // "unreachable" (no answer came), the HTTP status of a refusal ("401",
  // "503"), "answer" (an answer without a channel list), "names" (assigned
  // names that break the name rule), "subscribe" (a subscription that could
  // not be added), "config" (config.json could not be written).
  QStringList kinds;
};

struct ReconcileWalk {
  quint64 id = 0;  // as start() returned it
  QStringList changes;
  QList<ReconciledServer> servers;

  bool changedSubscriptions() const { return !changes.isEmpty(); }
  // The server's record, which is added when the walk has none of it.
  ReconciledServer& of(const QString& server);
  // The lines of the server, which is added when the walk has none of it.
  QStringList& problemsOf(const QString& server) { return of(server).problems; }
  // Adds one problem of that kind.
  void addProblem(const QString& server, const QString& kind, const QString& line);
};

class Reconciler : public QObject {
  Q_OBJECT

 public:
  // Works on the store's config.json (configPath() by default).
  explicit Reconciler(QObject* parent = nullptr);
  explicit Reconciler(ConfigStore store, QObject* parent = nullptr);

  // Starts one walk over the servers of config.json and returns its number.
  // A server is asked only with a token, and only as the plain-http record
  // beside the store's config.json releases that token
  // (PlainHttpConsent::release, with asker), and only while config.json
  // still holds it with the token the walk read. The tokens are released
  // one server after the other in config.json's order (the person may be
  // asked), then every server is asked at once: a server that is slow to
  // answer, or never does, holds back no other. Each answer is applied as
  // soon as it arrives, and only if config.json still holds the server with
  // that token then (a server removed or given another token meanwhile gets
  // nothing from it, and its failure is no line of the walk). When no
  // server is asked, finished is emitted before it returns.
  //
  // Walks may overlap: a walk started while others wait asks every server
  // at once that no request is out to, so that a quick server's new
  // assignments never wait for a silent one. A server whose request (with
  // the same token) is still out is not asked twice: its answer counts for
  // every walk that waits for it, its additions and retirements as lines
  // of the oldest of them only.
  quint64 start();
  // The same as start: no walk asked for is dropped, nor waits for another.
  quint64 startOrFollow() { return start(); }
  // Whether a walk runs.
  bool running() const { return !walks_.empty(); }

  // The bounds of each request for the user's assignments.
  ApiOptions apiOptions;
  // Asks about a server nobody was asked about (none: its token goes, as
  // from every sender that asks no one).
  PlainHttpAsker asker;

 signals:
  // Each time a server's answer added or retired subscriptions, as soon as
  // config.json holds them (walks may still wait for other servers), with
  // the server as config.json writes it and those lines.
  void applied(const QString& server, const QStringList& changes);
  // Once per walk, after its last answer and right before finished, with
  // the walk told apart.
  void walked(const quillbeck::ReconcileWalk& walk);
  // Once per walk, after its last answer, with every line of it (possibly
  // none): the servers' lines in config.json's order, each server's in the
  // order they arose.
  void finished(const QStringList& changes);

 private:
  // One server entry a walk asks, and what its answer gave.
  struct Asked {
    ServerEntry entry;
    bool answered = false;
    // The answer counts for the entry as config.json holds it (one that
    // was removed or given another token meanwhile says nothing).
    bool counted = false;
    QStringList lines;                            // every line of the server, in order
    QStringList applied;                          // those that add or retire, as stored
    QList<std::pair<QString, QString>> problems;  // kind and line of the others
  };
  struct Walk {
    std::vector<Asked> asked;  // in config.json's order
    std::size_t waiting = 0;   // answers still to come
  };
  // A request out to a server, and the walks' entries that wait for it.
  struct Request {
    quint64 id = 0;
    ServerEntry entry;
    std::vector<std::pair<quint64, std::size_t>> waiters;  // walk and index, oldest first
  };

  void onMeAnswer(quint64 request, const ApiAnswer& answer);
  void reconcile(Asked& asked, const QStringList& assigned);
  // A line of the server that is no change, counted only while config.json
  // still holds the entry (or cannot be read).
  void problem(Asked& asked, const QString& kind, const QString& line);
  // Emits the walk's signals and forgets it; false when a slot ended this
  // object.
  bool finishWalk(quint64 id);

  ConfigStore store_;
  QNetworkAccessManager network_;
  quint64 lastWalk_ = 0;
  quint64 lastRequest_ = 0;
  // The walks that wait for answers, by number (oldest first).
  std::map<quint64, Walk> walks_;
  std::vector<Request> requests_;
};

}  // namespace quillbeck
