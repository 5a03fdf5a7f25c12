// Bearer tokens: minted as random text shown once, stored only as a hash in
// tokens/<name>.json, and resolved back to the user they belong to.
#pragma once

#include <json/value.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "exchange/http_types.h"
#include "records/token_index.h"
#include "records/user_records.h"
#include "store/data_paths.h"
#include "store/documents.h"
#include "store/folder_watch.h"

namespace server {

struct ServerState;

// What the server remembers of tokens between requests: an index from token
// hashes to the documents that hold them, and the users that tokens
// resolved to while nothing changed in the tokens and users folders.
struct TokenCache {
  TokenCache(DocumentStore& docs, const DataPaths& paths)
      : index(docs, paths.root(), paths.tokens()) {}

  TokenIndex index;

  // Tokens that resolve to nobody are not kept, and neither are sign-in
  // tokens, whose lifetime runs out by the clock.
  std::mutex resolvedMutex;
  std::uint64_t generation = 0;
  std::unordered_map<std::string, std::shared_ptr<const UserRecord>> users;  // by token hash
  FolderWatch watch;
  // The generation of watch in which its folders were last found watched.
  std::atomic<std::uint64_t> watchedGeneration{~std::uint64_t{0}};
};

// Random text of ASCII letters and digits, each character uniform over the
// 62, from the system's secure random source.
std::string randomString(std::size_t length);

// BLAKE3 of the text as 64 lower-case hexadecimal characters; tokens and
// invite codes are kept and compared only in this form.
std::string hashSecret(std::string_view text);

// Whether a name can be a token's: a valid name, or the name that sign-in
// gives its tokens (a valid user name, "-sso-" and 6 letters or digits),
// which may be longer than a valid name.
bool isValidTokenName(std::string_view name);

// The document of a new token: {"schema_version": 1, "name", "user",
// "user_id", "token_hash", "created_at"}. "user_id" binds the token to the
// holder of the name it was made for (the user's "id"; left out for a user
// from before tokens were bound), so that it never authenticates a later
// user of that name.
Json::Value newTokenDocument(const std::string& name, const UserRecord& user,
                             const std::string& token);

// Mints a 48-character token for the user and stores its document under the
// token name, replacing a token of that name. Returns the token, or empty
// text when the document could not be written. The first form binds the
// token to the user as the given record has it (which need not be stored
// yet); the second to the stored user, and mints nothing when there is none.
std::string createToken(ServerState& state, const std::string& name, const UserRecord& user);
std::string createToken(ServerState& state, const std::string& name, const std::string& user);

// Whether a token document was made for this holder of its user's name: its
// "user_id" is the user's "id". A token without one comes from before tokens
// were bound: it belongs only to a user from that time too (one without an
// "id") that was created no later than the token was minted.
bool tokenMadeForUser(const Json::Value& token, const UserRecord& user);

// Finds the token document whose "token_hash" is hash (TokenIndex::find);
// when several have it, the one the index met first.
bool findTokenRecord(ServerState& state, const std::string& hash, std::filesystem::path& path,
                     std::shared_ptr<const Json::Value>& record);

// The user that the token belongs to, or a null pointer when the token
// authenticates nobody: empty or unknown token, missing, damaged or malformed
// user document, a user that is not the holder of the name the token was made
// for (tokenMadeForUser), disabled user, or a single-sign-on token older than
// a day (whose document is then removed). A token document of the older form
// without a "user" member names its user by its own name; it authenticates
// that user only when the user exists, and is then rewritten with the "user"
// member.
std::shared_ptr<const UserRecord> authenticateTokenShared(ServerState& state,
                                                          const std::string& token);
// The same user written out as a document; a null value for nobody.
Json::Value authenticateToken(ServerState& state, const std::string& token);

// authenticateTokenShared of the request's bearer token, looked up once per
// request and remembered on it; a null pointer for nobody.
std::shared_ptr<const UserRecord> requestUser(ServerState& state, const Request& request);

// Whether the tokens folder holds at least one token document.
bool anyTokenExists(const ServerState& state);

}  // namespace server
