// The person's answer to one question per server: may its token (or an
// invite code, a sign-in) travel over plain http to another machine, where
// anyone on the way can read it? The answers are one record, the file
// "plain-http.json" beside config.json, so that both clients and every
// sender of a server's token (the sync, the reconcile, the sign-in, the
// admin console) honour the same answer.
//
// The record is also the one way to a server's token as a request carries
// it: release() hands out a SendableToken (sendable_token.h), and nothing
// else makes one. Senders that ask no one (the reconcile, the scheduled
// syncs) get a server's token unless the record says No. A sender with an
// asker (a terminal question, a dialog) has the person asked about a server
// nobody was asked about yet, and the answer is kept here. A record that
// exists but cannot be read (cut short, not JSON, a folder, a FIFO,
// unreadable) may hold a No for any server: it counts as No for every
// server, and is never written over.
#pragma once

#include <QString>
#include <functional>
#include <optional>

#include "quillbeck/sendable_token.h"

namespace quillbeck {

// Whether a credential for this address would travel unencrypted to another
// machine: an "http://" address whose host is not this machine's loopback,
// or one that goes through a plainHttpProxy.
bool needsPlainHttpConsent(const QString& server);

// The proxy through which requests to this "http://" address would carry a
// credential unencrypted to another machine: the one the transfers' proxy
// rule (varn/transfer_proxy.h) names for it, when that is reached without
// TLS and is not this machine's loopback. Empty when there is none (an
// "https://" address: a proxy only passes its encrypted bytes on).
QString plainHttpProxy(const QString& server);

enum class PlainHttpAnswer {
  None,  // never asked, or asked and not answered
  Yes,
  No,
};

// What an asker made of the question about one server.
enum class PlainHttpReply {
  Yes,      // send it; kept as the server's answer
  No,       // do not; kept as the server's answer
  Unasked,  // nobody could be asked (no terminal): the token goes, as from a
            // sender that asks no one; nothing is kept
  Pending,  // the question waits for its answer (a dialog still open): the
            // token is held back this time; nothing is kept
};

// Asks the person whether the server's token may travel over plain http;
// it gets the address as config.json keeps it. Called on the thread that
// releases the token, at most once per release; an asker that cannot wait
// there (a window's event loop) answers Pending and asks in its own time.
using PlainHttpAsker = std::function<PlainHttpReply(const QString& server)>;

class PlainHttpConsent {
 public:
  // The record beside the configuration file configFile (configPath() when
  // empty).
  explicit PlainHttpConsent(const QString& configFile = QString());

  const QString& path() const { return path_; }

  // The kept answer for the server (addresses compared as config.json
  // compares them); None when there is none or no record; No when the
  // record exists but cannot be read.
  PlainHttpAnswer answer(const QString& server) const;
  // Whether the record can be read: true when it is whole or missing; false
  // with why ("<path> cannot be read: <reason>") otherwise.
  bool readable(QString* why = nullptr) const;
  // Keeps the answer for the server (None forgets it), under the record's
  // lock, so that answers kept at the same time by other threads or
  // processes all stay. False with why when it cannot be written, or when
  // the record exists but cannot be read (it is left as it is: it may hold
  // other servers' answers).
  bool record(const QString& server, PlainHttpAnswer answer, QString* error = nullptr) const;

  // The token as requests to the server may carry it, or nothing when it
  // is held back. An empty token, and any token for an address that needs
  // no answer, is released as it is. Otherwise the kept answer decides: Yes
  // releases, No holds back; a server nobody was asked about goes to the
  // asker (Yes and No are kept; Unasked releases; Pending holds back), and
  // without an asker its token is released. A record that cannot be read
  // holds every token back, and no one is asked.
  // note, when given, gets why a token is held back ("you chose not to send
  // its token over plain http", "<path> cannot be read: <reason>, so no
  // token is sent over plain http"), or, for a released token, why the
  // person's answer was not kept; empty otherwise.
  std::optional<SendableToken> release(const QString& server, const QString& token,
                                       const PlainHttpAsker& asker = {},
                                       QString* note = nullptr) const;

  // Whether a credential for the server (its token, an invite code, a
  // sign-in that brings a token back) may travel to it now, decided as
  // release decides for a token that is not empty, asker and note included:
  // true for an address that needs no answer, and as the kept answer, the
  // asker or the unreadable record says otherwise. A caller that sends
  // something else than the token (join, login) asks this before it sends.
  bool allows(const QString& server, const PlainHttpAsker& asker = {},
              QString* note = nullptr) const;

 private:
  QString path_;
};

}  // namespace quillbeck
