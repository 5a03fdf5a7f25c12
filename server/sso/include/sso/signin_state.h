// The sign-ins in flight, in daemon memory only: a pending sign-in from the
// start request until the provider sends the browser back (keyed by the
// OAuth state), and a finished sign-in's result until the client collects
// it once (keyed by a one-time handoff code). A restart forgets both.
#pragma once

#include <json/value.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "sso/config.h"
#include "sso/provider_client.h"

namespace sso {

// What the callback gets back of a pending sign-in.
struct PendingLogin {
  std::string verifier;     // the PKCE code verifier, 64 letters and digits
  std::string nonce;        // expected back in the ID token
  int port = 0;             // the client's loopback port
  std::string clientState;  // the client's own value, echoed to its listener; may be empty
};

// A sign-in that the provider vouched for, held until the person confirms
// on the server's own page that it may go to the client on the loopback
// port: nothing is made or handed over before that.
struct ConfirmableSignin {
  Config config;       // the settings as the callback loaded them
  Json::Value claims;  // the ID token's checked claims
  int port = 0;        // the client's loopback port
  std::string clientState;
};

// What the person's confirmation was answered: the address the browser was
// sent on to (the client's loopback port with the handoff code), or, when
// empty, the reason the sign-in was refused.
struct ConfirmationAnswer {
  std::string location;
  std::string refusal;
};

struct SigninStateOptions {
  std::chrono::seconds pendingLifetime{600};
  std::chrono::seconds handoffLifetime{60};
  // How long a person has to confirm a sign-in on the server's page.
  std::chrono::seconds confirmationLifetime{300};
  // The pending sign-ins are bounded by the memory they hold
  // (pendingBytes each), not by a count that a few thousand addresses could
  // fill: 16 MiB holds a pending sign-in from each of some 20,000
  // addresses. Beyond it the oldest goes when it has waited longer than
  // pendingYoung, whoever started it; else the oldest of the address that
  // holds the most, as long as that address holds more than one; when every
  // address holds one young sign-in, a new start is refused instead, so
  // that a flood from many addresses never pushes out a person's only
  // sign-in while that person may still be at the provider, nor keeps
  // everyone out for the whole lifetime of its starts ...
  std::size_t maxPendingBytes = std::size_t{16} << 20;
  std::chrono::milliseconds pendingYoung{std::chrono::seconds(120)};
  // ... and beyond this many of one client address, that address's oldest,
  // so that one address never pushes out the sign-ins of others.
  std::size_t maxPendingPerClient = 20;
  // Sign-ins held for confirmation (each one the provider vouched for):
  // beyond this many the oldest goes.
  std::size_t maxHeld = 1000;
  SteadyClock clock;  // steady_clock::now when empty
};

class SigninState {
 public:
  explicit SigninState(SigninStateOptions options = {});

  // What one pending sign-in of the client address with the client's own
  // state value holds in memory, at most: its texts and the entries of the
  // three tables that keep it.
  static std::size_t pendingBytes(const std::string& client, const std::string& clientState);

  // Stores a new pending sign-in of the client address and gives the
  // authorization URL for the browser; returns its state value, or empty
  // text (and no URL) when the table is full of addresses that hold one
  // young sign-in each.
  std::string beginLogin(const Discovery& discovery, const Config& config,
                         const std::string& redirectUri, int port, const std::string& clientState,
                         const std::string& client, std::string& authorizationUrl);
  // Removes and returns the pending sign-in of state; false when there is none.
  bool takePendingLogin(const std::string& state, PendingLogin& out);
  // Holds a checked sign-in for the person's confirmation under a new
  // one-time code and returns the code. Beyond maxHeld held sign-ins the
  // oldest is dropped.
  std::string holdForConfirmation(ConfirmableSignin signin);
  // Removes and returns the sign-in held under code; false when there is
  // none (unknown, already taken or expired). A taken code stays known for
  // the rest of its lifetime, for the answer of its confirmation.
  bool takeConfirmation(const std::string& code, ConfirmableSignin& out);
  // Records how the confirmation under a taken code was answered, for the
  // same form sent again (a double click, a reload).
  void answerConfirmation(const std::string& code, ConfirmationAnswer answer);
  // Holds a taken sign-in under its code again, for a confirmation that
  // could not be answered (it may be sent again).
  void releaseConfirmation(const std::string& code, ConfirmableSignin signin);
  // The answer of the confirmation under a code taken before; waits up to
  // `wait` while that confirmation is still under way. False when the code
  // was never taken, expired, or its answer did not come in time.
  bool earlierAnswer(const std::string& code, ConfirmationAnswer& out,
                     std::chrono::milliseconds wait);
  // Keeps a copy of the result under a new code and returns the code.
  std::string createHandoff(const Json::Value& result);
  // Removes and returns the result of code; false when there is none.
  bool takeHandoff(const std::string& code, Json::Value& result);

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  struct Pending {
    PendingLogin login;
    std::string client;
    TimePoint created;
    std::uint64_t sequence = 0;
    std::size_t bytes = 0;  // pendingBytes of this sign-in
  };
  struct Handoff {
    Json::Value result;
    TimePoint created;
  };
  struct Held {
    ConfirmableSignin signin;
    TimePoint created;
  };
  // A confirmation taken, until the code's lifetime ends.
  struct Taken {
    TimePoint created;
    bool answered = false;
    ConfirmationAnswer answer;
  };

  TimePoint now() const;
  // These with mutex_ held; each takes time that grows with the logarithm
  // of the table, never with the table, so that a full table costs every
  // start as little as an empty one.
  void purgeExpired();
  void addPending(const std::string& state, Pending entry);
  void dropPending(std::map<std::string, Pending>::iterator entry);
  void dropOldestPending(const std::string& client);
  // Takes the client's entry out of busiest_ before its sign-ins change,
  // and puts it back after.
  void unrank(const std::string& client);
  void rank(const std::string& client);
  // Drops the oldest pending sign-in of the address that holds the most,
  // unless that address holds only one; false when nothing was dropped.
  bool dropFromBusiestClient();
  // Drops the oldest pending sign-in when it is no longer young; false when
  // nothing was dropped.
  bool dropOldestIfOld();

  SigninStateOptions options_;
  std::mutex mutex_;
  std::map<std::string, Pending> pending_;
  // Pending states in the order they were made (by sequence), for dropping
  // the oldest and for purging the expired from the oldest on.
  std::map<std::uint64_t, std::string> pendingOrder_;
  // The pending sign-ins of each client address, by sequence.
  std::map<std::string, std::set<std::uint64_t>> pendingOfClient_;
  // Every client address that holds a pending sign-in, ranked by how many
  // it holds and then by its oldest (the key is the count and the oldest's
  // sequence turned around): the last is the busiest, oldest first.
  std::set<std::pair<std::size_t, std::uint64_t>> busiest_;
  // The memory the pending sign-ins hold, by pendingBytes.
  std::size_t pendingBytes_ = 0;
  std::uint64_t nextSequence_ = 0;
  std::map<std::string, Handoff> handoffs_;
  std::map<std::string, Held> confirmations_;
  std::map<std::string, Taken> taken_;
  std::condition_variable answered_;
};

// The S256 code challenge of a verifier: base64url of its SHA-256, unpadded.
std::string codeChallenge(const std::string& verifier);

}  // namespace sso
