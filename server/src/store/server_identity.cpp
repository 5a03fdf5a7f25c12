#include "store/server_identity.h"

#include <cctype>

#include "platform/whole_file.h"
#include "store/documents.h"
#include "store/text_rules.h"
#include "varn/signing.h"

namespace server {

namespace {

constexpr std::size_t kIdentityFileCap = 64 * 1024;

bool isLowerHex(const std::string& text, std::size_t digits) {
  if (text.size() != digits) return false;
  for (const char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c)) && (c < 'a' || c > 'f')) return false;
  }
  return true;
}

// The identity that the file's text holds; false with why not.
bool parseIdentity(const std::string& text, ServerIdentity& identity, std::string& why) {
  Json::Value doc;
  if (!parseJson(text, doc) || !doc.isObject()) {
    why = "not a JSON object";
    return false;
  }
  const Json::Value& id = doc["server_id"];
  const Json::Value& key = doc["signing_key"];
  if (!id.isString() || !isLowerHex(id.asString(), 64)) {
    why = "\"server_id\" is not 64 hex digits";
    return false;
  }
  if (!key.isString() || !isLowerHex(key.asString(), 128)) {
    why = "\"signing_key\" is not 128 hex digits";
    return false;
  }
  // The secret key ends with its own public key: a file whose two members
  // were put together from two identities proves neither.
  if (key.asString().compare(64, 64, id.asString()) != 0) {
    why = "\"signing_key\" is not the key of \"server_id\"";
    return false;
  }
  identity.id = id.asString();
  identity.signingKey = key.asString();
  return true;
}

}  // namespace

fs::path serverIdentityPath(const fs::path& dataDir) { return dataDir / "server-identity.json"; }

bool loadOrCreateServerIdentity(const fs::path& dataDir, ServerIdentity& identity,
                                std::string& error) {
  const fs::path path = serverIdentityPath(dataDir);
  // A start killed while it wrote the file left its new file beside it,
  // with the secret key in it; the caller holds the data directory's lock,
  // so no other write of it is under way.
  platform::removeInterruptedReplacements(path.string());
  std::string text;
  std::string why;
  switch (platform::readRegularFile(path.string(), kIdentityFileCap, &text, &why)) {
    case platform::WholeRead::Read:
      if (parseIdentity(text, identity, why)) return true;
      error = path.string() + " is not a server identity (" + why +
              ") - put back the file from a backup of this data directory; only when none is "
              "left, move it aside: clients then take this server for a new one";
      return false;
    case platform::WholeRead::Failed:
      error = "cannot read " + path.string() + ": " + why;
      return false;
    case platform::WholeRead::Missing:
      break;
  }
  varn::SigningKeyPair pair;
  if (!varn::generateSigningKeyPair(pair, &why)) {
    error = "could not make the server identity: " + why;
    return false;
  }
  Json::Value doc(Json::objectValue);
  doc["schema_version"] = 1;
  doc["server_id"] = pair.publicHex;
  doc["signing_key"] = pair.secretHex;
  doc["created_at"] = isoTimeNow();
  if (!platform::replaceFile(path.string(), styledJson(doc), true, &why)) {
    error = "could not write " + path.string() + ": " + why;
    return false;
  }
  identity.id = pair.publicHex;
  identity.signingKey = pair.secretHex;
  return true;
}

bool isIdentityChallenge(std::string_view challenge) {
  if (challenge.size() < 32 || challenge.size() > 128) return false;
  for (const char c : challenge) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::string identityProofMessage(std::string_view challenge) {
  return "quillbeck server identity\n" + std::string(challenge);
}

void stateIdentity(const ServerIdentity& identity, std::string_view challenge,
                   Json::Value& answer) {
  if (identity.empty()) return;
  answer["server_id"] = identity.id;
  if (!isIdentityChallenge(challenge)) return;
  std::string proof;
  if (varn::signDetached(identity.signingKey, identityProofMessage(challenge), proof)) {
    answer["server_proof"] = proof;
  }
}

}  // namespace server
