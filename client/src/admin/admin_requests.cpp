// The admin console's request functions, which send and leave, its error box, and
// the name lists and record look-ups that the tabs share.
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QTimer>
#include <memory>

#include "admin/admin_helpers.h"
#include "admin/admin_page.h"
#include "admin/changed_meanwhile.h"
#include "common/server_helpers.h"
#include "quillbeck/api_client.h"
#include "quillbeck/config.h"
#include "quillbeck/config_store.h"
#include "quillbeck/requests.h"

// Looks the server up in a configuration read on each call. A server without an entry gives an
// empty string, which adminTokenFor takes as having no token.
QString AdminPage::storedToken(const QString& server) const {
  const quillbeck::Config config = config_->read();
  const quillbeck::ServerEntry* entry = config.findServer(server);
  return entry ? entry->token : QString();
}

// An empty result does not stop a request: adminCallOn and adminFileHeads pass it on in place of a
// token. The empty test comes before the question, so nobody is asked about a token that does not
// exist.
quillbeck::SendableToken AdminPage::adminTokenFor(const QString& server) {
  const QString token = storedToken(server);
  // A plain-http address of another machine gets the token only after a
  // Yes; every answer is kept in the shared record, and a No is asked again
  // on the person's next action.
  if (token.isEmpty() || !confirmCredentialOver(this, server)) return {};
  return releasedToken(server, token);
}

// Binds the request to the server the page works on at this moment. The answer carries that
// server's name, so a callback can tell whether the page has moved on since.
void AdminPage::adminCall(const quillbeck::ApiRequest& route, QObject* context, Answered done) {
  adminCallOn(adminServer, route, context, std::move(done));
}

void AdminPage::adminCallOn(const QString& server, const quillbeck::ApiRequest& route,
                            QObject* context, Answered done) {
  // Raised before the branches below, because both of them end in finish, which lowers it again.
  ++pending_;
  const QPointer<QObject> alive(context);
  // The continuation runs while its context lives; the count of requests
  // on their way drops once it has run (or could not).
  auto finish = [this, alive, done](const AdminAnswer& answer) {
    // The count drops after done, so a request that done starts is counted first: 1, 2, then 1,
    // with no zero in between. A modal box opened by done also keeps this request counted until it
    // closes.
    if (alive) done(answer);
    --pending_;
  };
  if (server.isEmpty()) {
    // Queued rather than called directly, so that done does not run before this function has
    // returned to its caller, just as with a real answer.
    QMetaObject::invokeMethod(
        this, [finish] { finish(AdminAnswer()); }, Qt::QueuedConnection);
    return;
  }
  // The page is passed as the object here, not the caller's context: finish must still lower the
  // count when a tab or dialog is gone, and it checks the context itself.
  adminApi.send(server, adminTokenFor(server), route, QString(), this,
                [server, finish](const quillbeck::ApiAnswer& got) {
                  AdminAnswer answer;
                  // Copies the plain answer into the base part of AdminAnswer. The server is then
                  // set to the one that was asked, which may no longer be the one the page shows.
                  static_cast<quillbeck::ApiAnswer&>(answer) = got;
                  answer.server = server;
                  finish(answer);
                });
}

// Requests the first cap bytes of every path at once and calls done a single time, with the heads
// keyed by path. Files that failed, were empty or had not ended by the deadline have no entry, so
// a caller must expect gaps.
void AdminPage::adminFileHeads(const QString& build, const QStringList& paths, int cap,
                               int deadlineMs, QObject* context,
                               std::function<void(const QHash<QString, QByteArray>&)> done) {
  // A copy, so that the token and all the URLs belong to one server even if the field changes
  // while adminTokenFor waits for an answer.
  const QString server = adminServer;
  // What the reads share until the last one ends or the deadline passes.
  struct Heads {
    QHash<QString, QByteArray> heads;
    // Guarded pointers, because each reply deletes itself after it ends and may be gone when
    // finish walks the list.
    QList<QPointer<QNetworkReply>> replies;
    int open = 0;
    // Set by whichever comes first, the last reply or the deadline, so that done runs once and the
    // count drops once.
    bool finished = false;
  };
  auto state = std::make_shared<Heads>();
  ++pending_;
  const QPointer<QObject> alive(context);
  // The state comes in as an argument and is not captured: the timer below holds a copy of finish,
  // and a capture would keep the heads in memory until the deadline.
  auto finish = [this, alive, done](const std::shared_ptr<Heads>& heads) {
    if (heads->finished) return;
    heads->finished = true;
    for (const QPointer<QNetworkReply>& reply : heads->replies) {
      if (!reply || reply->isFinished()) continue;
      // abort() emits finished at once. Still connected, the handler would insert a partly read
      // head into the map; disconnected, it cannot delete the reply either, so that is done here.
      reply->disconnect(this);
      reply->abort();
      reply->deleteLater();
    }
    if (alive) done(heads->heads);
    --pending_;
  };
  if (server.isEmpty() || paths.isEmpty()) {
    QMetaObject::invokeMethod(
        this, [state, finish] { finish(state); }, Qt::QueuedConnection);
    return;
  }
  const quillbeck::SendableToken token = adminTokenFor(server);
  quillbeck::takeTransferProxies(network_);
  for (const QString& path : paths) {
    QNetworkRequest request = quillbeck::authorizedRequest(
        quillbeck::ApiClient::url(server, quillbeck::api::buildFile(build, path)), token,
        deadlineMs);
    // Byte ranges include their last byte, hence the minus one: a cap of 64 asks for bytes=0-63.
    request.setRawHeader("Range", QByteArrayLiteral("bytes=0-") + QByteArray::number(cap - 1));
    QNetworkReply* reply = network_.get(request);
    // The reply holds no more than the head: the rest waits in the socket.
    reply->setReadBufferSize(cap);
    state->replies << reply;
    // The count relies on finished arriving from the event loop, after this loop has ended. A
    // reply that ended inside the loop could bring it to zero with paths still to be asked.
    ++state->open;
    // Only the head is kept; once it is in, the rest is not waited for.
    auto head = std::make_shared<QByteArray>();
    // Reads only what is still missing, so the head never grows past cap. A server that ignores
    // the range sends the whole file, and the abort cuts that short; it runs the finished handler
    // from within this one.
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, head, cap] {
      *head += reply->read(cap - head->size());
      if (head->size() >= cap) reply->abort();
    });
    QObject::connect(
        reply, &QNetworkReply::finished, this, [reply, head, cap, path, state, finish] {
          *head += reply->read(cap - head->size());
          // The HTTP status decides, not the reply's error: a reply aborted because its head was
          // full ends with an error although the head is good. The range takes in 206 for a
          // partial answer and 200 for a whole file.
          const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
          if (status >= 200 && status < 300 && !head->isEmpty()) state->heads.insert(path, *head);
          reply->deleteLater();
          if (--state->open == 0) finish(state);
        });
  }
  // The connected handlers own the state and the timer only watches it. Once the replies and their
  // handlers are gone, lock() gives null and the deadline does nothing.
  const std::weak_ptr<Heads> waiting = state;
  QTimer::singleShot(deadlineMs, this, [waiting, finish] {
    if (const std::shared_ptr<Heads> heads = waiting.lock()) finish(heads);
  });
}

void AdminPage::showReadFailure(QLabel* label, const QString& text) {
  label->setText(adminErrorHtml(text));
}

void AdminPage::adminError(const QString& words, const QJsonObject& answer, int status) {
  adminErrorBox(words, adminErrorText(words, answer, status));
}

// Prefers the server's own words, then tells an unreachable server from a bare status. For "Delete
// build" with no error text, status 0 gives "Delete build failed: the server could not be
// reached." and 500 gives "Delete build failed (HTTP 500)."
QString AdminPage::adminErrorText(const QString& words, const QJsonObject& answer, int status) {
  const QString error = answer.value(QStringLiteral("error")).toString();
  // Without any HTTP answer there is no status to tell: the server was not
  // reached, or did not answer in time.
  const QString message =
      !error.isEmpty() ? QStringLiteral("%1 failed: %2").arg(words, error)
      : status == 0    ? QStringLiteral("%1 failed: the server could not be reached.").arg(words)
                       : QStringLiteral("%1 failed (HTTP %2).").arg(words).arg(status);
  return message;
}

void AdminPage::adminErrorBox(const QString& words, const QString& message) {
  QMessageBox box(QMessageBox::Warning, words, message, QMessageBox::Ok, this);
  // The message can hold text from the server, which a label would otherwise render as markup if
  // it looked like HTML.
  box.setTextFormat(Qt::PlainText);
  // Blocks the caller but keeps events running, so the page may show another server when it
  // returns. Callers that go on afterwards therefore ask shows() again.
  box.exec();
}

// Calls done only for a success from the server the page still shows. An answer from a server left
// behind is dropped without a word, even a failure; other failures end in the error box and done
// is not told.
void AdminPage::adminSend(const QString& words, const quillbeck::ApiRequest& route,
                          QObject* context, Answered done) {
  adminCall(route, context, [this, words, done](const AdminAnswer& answer) {
    if (!shows(answer.server)) return;
    if (!answer.ok) {
      adminError(words, answer.json, answer.status);
      return;
    }
    done(answer);
  });
}

void AdminPage::adminChange(const QString& words, const quillbeck::ApiRequest& route,
                            QObject* context, std::function<void()> done) {
  adminSend(words, route, context, [done](const AdminAnswer&) { done(); });
}

// Reads the one channel, and only a 404 counts as gone. Any other failure leaves the question open
// and the box says the record was changed.
AdminPage::RecordCheck AdminPage::channelCheck(const QString& channel) {
  return {quillbeck::api::channel(channel),
          [](const AdminAnswer& got) { return got.status == 404; }};
}

namespace {

// The check of a record that a list holds by name: gone when the list came
// and names no such record.
template <typename List, typename Item>
AdminPage::RecordCheck namedInList(const quillbeck::ApiRequest& read, const QString& name,
                                   QList<Item> List::*items) {
  return {read, [name, items](const AdminPage::AdminAnswer& got) {
            List list;
            QString error;
            // An answer that cannot be read proves nothing about the record, so it must not be
            // reported as deleted.
            if (!quillbeck::readAnswer(got, QString(), list, error)) return false;
            for (const Item& each : list.*items)
              if (each.name == name) return false;
            return true;
          }};
}

}  // namespace

AdminPage::RecordCheck AdminPage::userCheck(const QString& user) {
  return namedInList(quillbeck::api::users(), user, &quillbeck::UserListRecord::users);
}

AdminPage::RecordCheck AdminPage::groupCheck(const QString& group) {
  return namedInList(quillbeck::api::groups(), group, &quillbeck::GroupListRecord::groups);
}

// Explains a change refused because its version was out of date, then runs then, which the callers
// use to reload. With a usable check it first reads the record again, to tell a deleted one from a
// changed one.
void AdminPage::showRefusedAsStale(const QString& words, const AdminAnswer& refused,
                                   const QString& next, const RecordCheck& check, QObject* context,
                                   std::function<void()> then) {
  const QString refusal = refused.json.value(QStringLiteral("error")).toString();
  if (check.read.path.isEmpty() || !check.gone) {
    showChangedMeanwhile(this, words, refusal, {}, next);
    if (shows(refused.server)) then();
    return;
  }
  // Whether the record is still there decides what the box says; an answer
  // that tells nothing says it was changed.
  adminCall(check.read, context,
            [this, words, refusal, next, gone = check.gone, then](const AdminAnswer& got) {
              // Asked twice: here for a page that moved while the read was on its way, and below
              // for one that moved while the box was up.
              if (!shows(got.server)) return;
              showChangedMeanwhile(this, words, refusal, {}, next, gone(got));
              if (shows(got.server)) then();
            });
}

// Sends a change that depends on a version and splits the result three ways: done on success,
// refused after the box for a stale version, and failed after the error box for anything else.
void AdminPage::adminVersionedChange(const QString& words, const quillbeck::ApiRequest& route,
                                     QObject* context, const QString& next, Answered done,
                                     std::function<void()> refused, std::function<void()> failed,
                                     RecordCheck check) {
  // The context is captured as a bare pointer. That holds because adminCallOn runs this callback
  // only while the same object lives.
  adminCall(route, context,
            [this, words, next, done, refused, failed, check, context](const AdminAnswer& answer) {
              if (!shows(answer.server)) return;
              if (answer.ok) {
                done(answer);
                return;
              }
              if (answer.status != kStaleVersionStatus) {
                adminError(words, answer.json, answer.status);
                // The failed callback is optional, and calling an empty std::function would throw.
                if (failed && shows(answer.server)) failed();
                return;
              }
              showRefusedAsStale(words, answer, next, check, context, refused);
            });
}

// Sends the change on condition that the record still has the version the caller read. Success and
// a stale refusal both reload; another failure only calls failed, so the tab can keep what was
// typed.
void AdminPage::adminChangeAsRead(const QString& words, quillbeck::ApiRequest route,
                                  const QString& version, const QString& next, QObject* context,
                                  std::function<void()> reload, std::function<void()> failed,
                                  RecordCheck check) {
  route.ifMatch = version;
  adminVersionedChange(
      words, route, context, next, [reload](const AdminAnswer&) { reload(); }, reload,
      std::move(failed), std::move(check));
}

// Unlike adminChangeAsRead, this reloads after every outcome while the page still shows the
// server, ordinary failures included.
void AdminPage::adminPromote(const QString& words, const QString& channel, const QString& build,
                             const QString& version, const QString& next, QObject* context,
                             std::function<void()> reload) {
  quillbeck::ApiRequest route = quillbeck::api::promote(channel, build);
  route.ifMatch = version;
  adminCall(route, context,
            [this, words, next, reload, channel, context](const AdminAnswer& answer) {
              if (!shows(answer.server)) return;
              // Tested before the general failure, so that a stale version gets its own box and
              // not the plain error as well.
              if (answer.status == kStaleVersionStatus) {
                showRefusedAsStale(words, answer, next, channelCheck(channel), context, reload);
                return;
              }
              if (!answer.ok) adminError(words, answer.json, answer.status);
              if (shows(answer.server)) reload();
            });
}

void AdminPage::adminChannelNames(QObject* context, Names done) {
  adminNames<quillbeck::ChannelListRecord>(
      quillbeck::api::channels(), context, std::move(done),
      [](const quillbeck::ChannelListRecord& list) {
        QStringList names;
        for (const quillbeck::ChannelRecord& channel : list.channels) names << channel.channel;
        return names;
      });
}

// Gives done a map from channel name to etag, the version that adminPromote later sends as its
// condition. An answer that cannot be read gives an empty map, and done still runs.
void AdminPage::adminWholeFileChannels(QObject* context,
                                       std::function<void(const QHash<QString, QString>&)> done) {
  adminCall(quillbeck::api::channels(), context, [this, done](const AdminAnswer& got) {
    if (got.server != adminServer) return;
    quillbeck::ChannelListRecord list;
    QString error;
    QHash<QString, QString> versions;
    if (quillbeck::readAnswer(got, QString(), list, error)) {
      for (const quillbeck::ChannelRecord& channel : list.channels) {
        // Everything that is not marked varn counts as a whole-file channel, including a channel
        // with an empty engine.
        if (channel.engine != QLatin1String("varn")) versions.insert(channel.channel, channel.etag);
      }
    }
    done(versions);
  });
}

void AdminPage::adminGroupNames(QObject* context, Names done) {
  adminNames<quillbeck::GroupListRecord>(quillbeck::api::groups(), context, std::move(done),
                                         [](const quillbeck::GroupListRecord& list) {
                                           QStringList names;
                                           for (const quillbeck::GroupRecord& group : list.groups)
                                             names << group.name;
                                           return names;
                                         });
}

void AdminPage::adminUserNames(QObject* context, Names done) {
  adminNames<quillbeck::UserListRecord>(quillbeck::api::users(), context, std::move(done),
                                        [](const quillbeck::UserListRecord& list) {
                                          QStringList names;
                                          for (const quillbeck::UserRecord& user : list.users)
                                            names << user.name;
                                          return names;
                                        });
}

// The server is asked for all groups and the filter runs here. The channel name is captured by
// value because the answer comes after the caller has returned.
void AdminPage::adminGroupsWithChannel(const QString& channel, QObject* context, Names done) {
  adminNames<quillbeck::GroupListRecord>(quillbeck::api::groups(), context, std::move(done),
                                         [channel](const quillbeck::GroupListRecord& list) {
                                           QStringList names;
                                           for (const quillbeck::GroupRecord& group : list.groups)
                                             if (group.channels.contains(channel))
                                               names << group.name;
                                           return names;
                                         });
}
