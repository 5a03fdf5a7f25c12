// The sync descriptor reader: any text is read or refused without a crash,
// and a refusal changes none of the outputs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "varn/descriptor.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string manifestUrl = "m", signatureUrl = "s", err;
  varn::ChunkUrlMap chunks{{"kept", "link"}};
  if (!varn::parseSyncDescriptor(text, &manifestUrl, &signatureUrl, chunks, &err)) {
    if (manifestUrl != "m" || signatureUrl != "s" || chunks.size() != 1 || err.empty())
      std::abort();
  }
  return 0;
}
