// Decoding a fetched chunk object: any bytes are turned into the chunk or
// refused without a crash, and what is accepted hashes to the name asked for.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "varn/compress.h"
#include "varn/hash.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string object(reinterpret_cast<const char*>(data), size);
  // the object's own hash (it is accepted raw), and the hash of a fixed text
  for (const std::string& hash : {varn::blake3Hex(object), varn::blake3Hex("chunk")}) {
    std::string out, err;
    if (varn::decodeChunk(object, hash, out, &err)) {
      if (varn::blake3Hex(out) != hash) std::abort();
    } else if (err.empty()) {
      std::abort();
    }
  }
  std::string frame;
  if (varn::zstdDecompress(object, frame) && frame.size() > 16u * 1024 * 1024) std::abort();
  return 0;
}
