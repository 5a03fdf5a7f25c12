/*
 * Writes a test's sign-in record with the server's own path, document text and secret file mode,
 * replacing sso.json atomically.
 */
#include "stored_settings.h"

#include "store/documents.h"

namespace ssotest {

bool storeSettings(const std::filesystem::path& dataDir, const sso::Config& config) {
  return server::writeFileAtomic(sso::configPath(dataDir), sso::configDocumentText(config),
                                 server::kSecretFileMode);
}

}  // namespace ssotest
