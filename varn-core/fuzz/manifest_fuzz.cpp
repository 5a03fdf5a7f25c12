// The manifest reader and what sync and verification ask of a manifest
// before they touch a file: any text is read or refused without a crash, and
// what is read writes back to text that reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/install_files.h"
#include "varn/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  varn::Manifest m;
  std::string err;
  if (!varn::parseManifest(text, m, &err)) {
    if (err.empty()) std::abort();  // every refusal says why
    return 0;
  }
  varn::checkInstallable(m, &err);
  const std::string written = varn::writeManifest(m);
  varn::Manifest again;
  if (!varn::parseManifest(written, again, &err)) std::abort();
  if (varn::writeManifest(again) != written) std::abort();
  return 0;
}
