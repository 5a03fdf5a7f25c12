// Verbs keygen (signing key pair) and push (publish a folder to a channel,
// optionally sign it and register it with a server).
#include <json/reader.h>
#include <json/value.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "tool.h"
#include "varn/escaped_text.h"
#include "varn/fileio.h"
#include "varn/http.h"
#include "varn/publish.h"
#include "varn/signing.h"

namespace tool {

int keygenCmd(const Args& args) {
  if (args.size() < 2) return printVarnUsage();
  const std::string& name = args[1];
  varn::SigningKeyPair pair;
  std::string err;
  if (!varn::generateSigningKeyPair(pair, &err)) {
    std::fprintf(stderr, "keygen: %s\n", err.c_str());
    return 1;
  }
  std::string keyFile = name + ".key";
  std::string pubFile = name + ".pub";
  // Neither file of an existing pair is replaced: what was signed with the
  // old key would no longer verify.
  struct stat st {};
  if (::stat(pubFile.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    sodium_memzero(pair.secretHex.data(), pair.secretHex.size());
    return reportKeyFileNotMade(pubFile, NewFile::exists);
  }
  std::string secretText = pair.secretHex + "\n";
  // The secret key file is created private before the key is written into it.
  NewFile made = writeNewFile(keyFile, secretText, true);
  sodium_memzero(secretText.data(), secretText.size());
  sodium_memzero(pair.secretHex.data(), pair.secretHex.size());
  if (made != NewFile::written) return reportKeyFileNotMade(keyFile, made);
  made = writeNewFile(pubFile, pair.publicHex + "\n", false);
  if (made != NewFile::written) {
    // The secret key just made has no public half: it goes again.
    ::unlink(keyFile.c_str());
    return reportKeyFileNotMade(pubFile, made);
  }
  std::printf("wrote %s (private key - keep secret, out of the repo) and %s\n", keyFile.c_str(),
              pubFile.c_str());
  std::printf("public key: %s\n", pair.publicHex.c_str());
  return 0;
}

namespace {

// What a server answers to a registration it refuses: {"error": ...}, and
// for a channel that exists, the engine it uses.
struct RegisterRefusal {
  std::string error;   // "" when the answer had none
  std::string engine;  // "varn", "wendle", or "" when the answer names none
};

RegisterRefusal readRegisterRefusal(const std::string& body) {
  RegisterRefusal refusal;
  Json::Value doc;
  Json::CharReaderBuilder builder;
  std::istringstream in(body);
  std::string ignored;
  if (!Json::parseFromStream(builder, in, &doc, &ignored) || !doc.isObject()) return refusal;
  if (doc["error"].isString()) refusal.error = doc["error"].asString();
  if (doc["engine"].isString()) refusal.engine = doc["engine"].asString();
  return refusal;
}

// Announces the channel to a server. A server that has the channel as a
// Varn channel, or cannot be reached, leaves the push a success; one that
// holds the name for a whole-file channel, or is still deleting it, does
// not: members would never get this build. Returns the exit code.
int registerChannel(const std::string& address, const std::string& token,
                    const std::string& channel, const varn::TransferLimits& limits) {
  std::string base = address;
  if (!base.empty() && base.back() == '/') base.pop_back();
  std::string url = base + "/api/channels/" + channel + "?engine=varn";
  long status = 0;
  std::string err;
  std::string answer;
  if (!varn::httpPost(url, token, &status, &err, limits, &answer)) {
    std::fprintf(stderr, "  register: %s (channel published, but not registered)\n", err.c_str());
    return 0;
  }
  if (status / 100 == 2) {
    std::printf("  registered Varn channel with %s\n", address.c_str());
    return 0;
  }
  const RegisterRefusal refusal = readRegisterRefusal(answer);
  if (status != 409) {
    // The server's reason, when it gave one: "outside this publisher's scope"
    // tells that the channel is not on the token's allow-list.
    const std::string why =
        refusal.error.empty() ? "" : ": " + varn::escapedText(refusal.error.substr(0, 200));
    std::fprintf(stderr, "  register -> HTTP %ld%s (channel published, but not registered)\n",
                 status, why.c_str());
    return 0;
  }
  if (refusal.engine == "varn") {
    std::printf("  channel already registered at %s\n", address.c_str());
    return 0;
  }
  if (refusal.engine == "wendle") {
    std::fprintf(stderr,
                 "  register: channel '%s' exists on %s as a whole-file channel - members will not "
                 "get this build\n",
                 channel.c_str(), address.c_str());
    return 1;
  }
  const std::string why = refusal.error.empty() ? "HTTP 409" : varn::escapedText(refusal.error);
  std::fprintf(stderr, "  register: %s (channel published, but not registered)\n", why.c_str());
  return 1;
}

}  // namespace

int pushCmd(const Args& args, const varn::StoreOptions& options) {
  ScannedArgs a = scanArgs(args, {"--sign", "--register", "--register-token"},
                           {"--force", "--drop-signature", "--reupload"});
  if (a.positional.size() < 2 || !a.refused.empty()) return printVarnUsage();
  const std::string& folder = a.positional[0];
  const std::string& channel = a.positional[1];
  bool force = a.flag("--force");
  const bool dropSignature = a.flag("--drop-signature");
  const std::string signSetting = a.value("--sign", envText("VARN_SIGN_KEY"));
  if (dropSignature && !signSetting.empty()) {
    std::fprintf(stderr, "push: --drop-signature publishes unsigned - give no key (--sign%s)\n",
                 a.has("--sign") ? "" : ", VARN_SIGN_KEY");
    return 2;
  }
  std::string signing;
  std::string why;
  if (!keyTextOrFile(signSetting, signing, &why)) return reportUnreadableKey(signSetting, why);
  // A key setting that is there but holds nothing (an unset CI secret in
  // its usual form) is a key that went missing, as an empty key file is,
  // never a choice to publish unsigned: that is leaving it out.
  if (signing.empty() && !dropSignature && (a.has("--sign") || std::getenv("VARN_SIGN_KEY"))) {
    std::fprintf(stderr,
                 "push: %s holds no key - give the key or its file, or leave it out to publish "
                 "unsigned\n",
                 a.has("--sign") ? "--sign" : "VARN_SIGN_KEY");
    return 2;
  }
  std::string registerUrl = a.value("--register", envText("VARN_REGISTER_URL"));
  std::string registerToken = a.value("--register-token", envText("VARN_REGISTER_TOKEN"));

  std::unique_ptr<varn::StorageProvider> store;
  if (int rc = openStore(options, store); rc != 0) return rc;

  varn::PublishOptions publishing;
  publishing.folder = folder;
  publishing.channel = channel;
  publishing.force = force;
  publishing.dropSignature = dropSignature;
  publishing.reuploadChunks = a.flag("--reupload");
  publishing.signingKey = signing;
  sodium_memzero(signing.data(), signing.size());
  publishing.onCaseClash = [](const std::string& first, const std::string& second) {
    std::fprintf(stderr,
                 "push: warning: '%s' and '%s' differ only in letter case - a folder that "
                 "ignores case (as on Windows) cannot hold both\n",
                 varn::escapedText(first).c_str(), varn::escapedText(second).c_str());
  };
  // The upload shows how far it is on a terminal; a log gets the result alone.
  ProgressLine line;
  publishing.notice = [&line](const std::string& text) {
    line.clear();
    std::fprintf(stderr, "push: %s\n", text.c_str());
  };
  if (::isatty(STDERR_FILENO))
    publishing.progress = [&line](std::uint64_t done, std::uint64_t total) {
      line.show(done, total, "checked or uploaded");
    };
  varn::PublishStats stats;
  std::string err;
  bool ok = varn::publish(store.get(), publishing, &stats, &err);
  line.clear();
  bool signedManifest = !publishing.signingKey.empty();
  sodium_memzero(publishing.signingKey.data(), publishing.signingKey.size());
  if (!ok) {
    std::fprintf(stderr, "push: %s\n", err.c_str());
    return 1;
  }

  if (stats.unchanged) {
    std::printf(
        "'%s' unchanged (build %.16s): nothing republished; %zu chunk(s) checked, %zu "
        "re-uploaded\n",
        channel.c_str(), stats.build.c_str(), static_cast<std::size_t>(stats.uniqueChunks),
        static_cast<std::size_t>(stats.uploaded));
    if (stats.signatureWritten)
      std::printf("  manifest signed (ed25519): it had no signature made with this key\n");
    if (stats.signatureRemoved)
      std::printf("  signature removed: '%s' is unsigned now\n", channel.c_str());
  } else {
    double saving =
        stats.bytesRaw == 0
            ? 0.0
            : (1.0 - static_cast<double>(stats.bytesStored) / static_cast<double>(stats.bytesRaw)) *
                  100.0;
    std::printf(
        "pushed '%s': %zu unique chunk(s): %zu already present, %zu uploaded (%lld bytes -> %lld "
        "stored, %.1f%% smaller)\n",
        channel.c_str(), static_cast<std::size_t>(stats.uniqueChunks),
        static_cast<std::size_t>(stats.alreadyPresent), static_cast<std::size_t>(stats.uploaded),
        static_cast<long long>(stats.bytesRaw), static_cast<long long>(stats.bytesStored), saving);
    std::printf("  build %s\n", stats.build.c_str());
    if (signedManifest) std::printf("  manifest signed (ed25519)\n");
    if (stats.signatureRemoved)
      std::printf("  old signature removed: '%s' is unsigned now\n", channel.c_str());
  }
  // The build is in the bucket whatever becomes of this report: an output
  // that cannot take it (a full disk) is told, and the push still succeeded.
  std::string reason;
  if (!writeReportNow(&reason))
    std::fprintf(stderr,
                 "push: the push itself succeeded ('%s' %s build %s), but its report could not be "
                 "written: %s\n",
                 varn::escapedText(channel).c_str(), stats.unchanged ? "already held" : "holds",
                 stats.build.c_str(), reason.c_str());

  if (registerUrl.empty()) return 0;
  return registerChannel(registerUrl, registerToken, channel, options.limits);
}

}  // namespace tool
