// What the sign-in module needs of one running server: the user, group and
// token documents of its data directory and its rate budgets. The module
// owns this interface; the server implements it over its own store and
// hands it to the module, which knows nothing else of the server.
#pragma once

#include <json/value.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>

namespace server {
class Request;
struct Response;
using Answer = std::function<void(Response)>;
}  // namespace server

namespace sso {

// Every read-change-write of a document goes through the server's document
// store, which holds that document's lock for the whole cycle. Any thread
// may call it; the server outlives every user of it.
class CoreStore {
 public:
  virtual ~CoreStore() = default;

  // The data directory, where sso.json lives.
  virtual const std::filesystem::path& dataDir() const = 0;

  // The sign-in settings document (sso.json) as the store reads it: its
  // value and version, or that it is missing, or that it is there but
  // cannot be read (problem says so, naming the file and the reason).
  struct Settings {
    enum class State { absent, read, unreadable };
    State state = State::absent;
    Json::Value document;
    std::string version;
    std::string problem;
  };
  virtual Settings readSettings() const = 0;

  // How a change of sso.json ended; see changeSettings.
  struct SettingsChange {
    enum class Outcome { saved, unchanged, missing, unreadable, outdated, failed };
    Outcome outcome = Outcome::missing;
    std::string version;  // saved, unchanged: the document's version now
    std::string problem;  // unreadable: the store's message
    int error = 0;        // failed: the errno of the write
  };
  // Changes sso.json under its document lock, written owner-only in its own
  // text by the store's one writer: the stored document is handed to edit
  // (null when there is none and make is set; else a missing document ends
  // the change) and stored when edit returns true. A document that is there
  // but cannot be read is never handed over. When the request carries
  // If-Match, a stored version it does not accept changes nothing.
  virtual SettingsChange changeSettings(const server::Request& request, bool make,
                                        const std::function<bool(Json::Value&)>& edit) const = 0;
  // Removes sso.json under its document lock; false when it stays.
  virtual bool removeSettings() const = 0;

  // Runs a change of stored documents on one of the server's store
  // workers, never on the caller's thread (which may be an event loop), and
  // sends its answer; a change that cannot have its locks in time is
  // answered 503 instead, having changed nothing.
  virtual void runChange(std::function<server::Response()> change, server::Answer answer) const = 0;

  // The address a request is counted under (a loopback proxy may name the
  // client).
  virtual std::string clientKey(const server::Request& request) const = 0;

  // Whether the bearer token authenticates a user with the role "admin".
  virtual bool isAdminToken(const std::string& token) const = 0;

  // The name and document of the user signed in through issuer as subject.
  // A user document that cannot be read may be that user's: unreadable, with
  // the message that names the file, when such a document is the subject's
  // or when no document that reads is (a new user would take the place of
  // the one that cannot be read).
  enum class Lookup { found, none, unreadable };
  virtual Lookup findSsoUser(const std::string& issuer, const std::string& subject,
                             std::string& name, Json::Value& user, std::string& problem) const = 0;

  virtual bool userExists(const std::string& name) const = 0;

  enum class CreateResult { created, nameTaken, failed };
  // Writes users/<name>.json with the whole record unless a document of
  // that name exists, in one step under the document's lock.
  virtual CreateResult createUserExclusive(const std::string& name,
                                           const Json::Value& record) const = 0;

  enum class UpdateResult { saved, unchanged, missing, unreadable, failed };
  // Loads users/<name>.json and hands it to change under the document's
  // lock; when change returns true the document is written back. A document
  // that cannot be read is left as it is (unreadable, with the message in
  // problem).
  virtual UpdateResult updateUser(const std::string& name,
                                  const std::function<bool(Json::Value&)>& change,
                                  std::string& problem) const = 0;

  // Holds the lock of changes that span several documents until the
  // returned object goes: a group is checked and joined under it, as the
  // admin routes do, so that a group's deletion never misses a member.
  [[nodiscard]] virtual std::shared_ptr<void> holdStoreLock() const = 0;

  virtual bool groupExists(const std::string& name) const = 0;
  // Sets "sso_managed" of every group document to whether its name is one
  // of targets, rewriting only the documents whose flag changes.
  virtual void markManagedGroups(const std::set<std::string>& targets) const = 0;

  // Mints a 48-character token for the user and writes its document once,
  // with "sso": true and "sso_validated_at" among its members. Returns the
  // token, or empty text when the document could not be written (nothing is
  // left then).
  virtual std::string createSsoToken(const std::string& tokenName,
                                     const std::string& userName) const = 0;

  // The channels the user receives: follows, then the channels of its groups.
  virtual Json::Value userVisibleChannels(const Json::Value& user) const = 0;
};

}  // namespace sso
