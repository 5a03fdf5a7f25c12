// The person's answer to one question per server: may its token (or an
// invite code, a sign-in) travel over plain http to another machine, where
// anyone on the way can read it? The answers are one record, the file
// "plain-http.json" beside config.json, so that both clients and every
// sender of a server's token (the sync, the reconcile, the sign-in, the
// admin console) honour the same answer.
//
// Senders that ask no one (the reconcile, the scheduled syncs) send a
// server's token unless the record says No. Actions a person starts ask
// until the answer is Yes, and keep each answer here. A record that exists
// but cannot be read (cut short, not JSON, a folder, a FIFO, unreadable)
// may hold a No for any server: it counts as No for every server, and is
// never written over.
#pragma once

#include <QString>

namespace quillbeck {

// Whether a credential for this address would travel unencrypted to another
// machine: an "http://" address whose host is not this machine's loopback.
bool needsPlainHttpConsent(const QString& server);

enum class PlainHttpAnswer {
  None,  // never asked, or asked and not answered
  Yes,
  No,
};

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
  // Whether a sender that asks no one may send the server's token: the
  // address needs no consent, or the person did not say No.
  bool allowsToken(const QString& server) const;

 private:
  QString path_;
};

}  // namespace quillbeck
