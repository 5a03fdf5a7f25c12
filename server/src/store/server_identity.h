// Who this server is, whatever address reaches it: an Ed25519 key pair drawn
// at the server's first start and kept in its data directory as
// "server-identity.json" (readable by the server's account only), so that a
// backup carries it and a restore brings it back. The public key is the
// server's id; a client that sends a random challenge gets it signed with
// the secret key, so that no other server can pass itself off as this one.
#pragma once

#include <json/value.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace server {

namespace fs = std::filesystem;

struct ServerIdentity {
  std::string id;          // the public key, 64 lower-case hex digits; empty: none
  std::string signingKey;  // the secret key, 128 lower-case hex digits
  bool empty() const { return id.empty(); }
};

// dataDir / "server-identity.json".
fs::path serverIdentityPath(const fs::path& dataDir);

// The identity kept in the data directory, drawn and written first when the
// file is not there (the data directory itself must exist). False with a
// line to print when the file is there but cannot be read or holds no
// identity ("<path> is not a server identity (<why>) - ..."), or when a new
// one cannot be written ("could not write <path>: <the system's reason>"):
// a server never replaces an identity it cannot read, which clients would
// then take for another server. Only for the holder of the data
// directory's lock (ServerLock): it also removes what a start killed while
// it wrote the file left beside it.
bool loadOrCreateServerIdentity(const fs::path& dataDir, ServerIdentity& identity,
                                std::string& error);

// Whether text is a challenge a client may send: 32 to 128 hex digits.
bool isIdentityChallenge(std::string_view challenge);

// The bytes a proof signs for a challenge.
std::string identityProofMessage(std::string_view challenge);

// Adds "server_id" to an answer, and "server_proof" (the signature of
// identityProofMessage of the challenge, 128 hex digits) when challenge is
// one (isIdentityChallenge); nothing when the identity is empty.
void stateIdentity(const ServerIdentity& identity, std::string_view challenge, Json::Value& answer);

// The query item that carries a client's challenge.
inline constexpr char kIdentityChallengeQuery[] = "identity_challenge";

}  // namespace server
