#include "varn/compress.h"

#include <zstd.h>

#include <cstring>
#include <exception>
#include <memory>

#include "varn/hash.h"

namespace varn {
namespace {

struct CCtxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

// One context per thread, kept for the thread's life: making a level-12
// context costs more than compressing a small chunk.
ZSTD_CCtx* threadCCtx() {
  thread_local std::unique_ptr<ZSTD_CCtx, CCtxFree> ctx(ZSTD_createCCtx());
  return ctx.get();
}

ZSTD_DCtx* threadDCtx() {
  thread_local std::unique_ptr<ZSTD_DCtx, DCtxFree> ctx(ZSTD_createDCtx());
  return ctx.get();
}

}  // namespace

bool isZstdFrame(std::string_view bytes) {
  return bytes.size() >= 4 && static_cast<unsigned char>(bytes[0]) == 0x28 &&
         static_cast<unsigned char>(bytes[1]) == 0xB5 &&
         static_cast<unsigned char>(bytes[2]) == 0x2F &&
         static_cast<unsigned char>(bytes[3]) == 0xFD;
}

std::string zstdCompress(std::string_view bytes, int level) {
  try {
    ZSTD_CCtx* cctx = threadCCtx();
    if (!cctx) return std::string(bytes);
    std::string out(ZSTD_compressBound(bytes.size()), '\0');
    // The one-shot call resets the context's parameters and writes the
    // content size into the frame header.
    std::size_t n =
        ZSTD_compressCCtx(cctx, out.data(), out.size(), bytes.data(), bytes.size(), level);
    if (ZSTD_isError(n)) return std::string(bytes);
    out.resize(n);
    return out;
  } catch (const std::exception&) {
    return std::string(bytes);
  }
}

namespace {

// A chunk is sampled in a few slices spread over it; a sample that the fast
// level cannot take below 31/32 of its size marks the chunk as one that a
// slow level would not shrink much either.
constexpr int kFastLevel = 1;
constexpr std::size_t kSampleSlice = 32u << 10;
constexpr std::size_t kSampleSlices = 4;

bool sampleShrinks(std::string_view chunk) {
  std::string frame;
  std::size_t raw = 0, packed = 0;
  const std::size_t step = (chunk.size() - kSampleSlice) / (kSampleSlices - 1);
  for (std::size_t i = 0; i < kSampleSlices; ++i) {
    const std::string_view slice = chunk.substr(i * step, kSampleSlice);
    frame = zstdCompress(slice, kFastLevel);
    raw += slice.size();
    packed += frame.size();
  }
  return packed * 32 < raw * 31;
}

}  // namespace

std::string storedChunk(std::string chunk, int level) {
  // A small chunk costs little at any level; a larger one is sampled first.
  const bool slow = chunk.size() <= kSampleSlice * kSampleSlices || sampleShrinks(chunk);
  std::string frame = zstdCompress(chunk, slow ? level : kFastLevel);
  if (frame.size() < chunk.size()) return frame;
  return chunk;
}

namespace {

// Decompresses into out, made exactly as long as the frame declares.
template <typename Buffer>
bool decompressInto(std::string_view frame, Buffer& out, std::uint64_t maxSize) {
  unsigned long long declared = ZSTD_getFrameContentSize(frame.data(), frame.size());
  if (declared == ZSTD_CONTENTSIZE_UNKNOWN || declared == ZSTD_CONTENTSIZE_ERROR) return false;
  // The header is read before anything can be checked; a size beyond what a
  // chunk may hold is refused before memory is claimed for it.
  if (declared > maxSize) return false;
  try {
    ZSTD_DCtx* dctx = threadDCtx();
    if (!dctx) return false;
    out.resize(static_cast<std::size_t>(declared));
    std::size_t n = ZSTD_decompressDCtx(dctx, out.data(), out.size(), frame.data(), frame.size());
    return !ZSTD_isError(n) && n == declared;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

bool zstdDecompress(std::string_view frame, std::string& out, std::uint64_t maxSize) {
  return decompressInto(frame, out, maxSize);
}

bool zstdDecompress(std::string_view frame, ReadBuffer& out, std::uint64_t maxSize) {
  return decompressInto(frame, out, maxSize);
}

bool decodeChunk(std::string_view object, const std::string& expectedHash, std::string& out,
                 std::string* err) {
  if (isZstdFrame(object)) {
    std::string raw;
    if (zstdDecompress(object, raw) && blake3Hex(raw) == expectedHash) {
      out = std::move(raw);
      return true;
    }
  }
  // A raw chunk may begin with the frame magic by chance; its hash decides.
  if (blake3Hex(object) == expectedHash) {
    try {
      out.assign(object.data(), object.size());
      return true;
    } catch (const std::exception&) {
    }
  }
  if (err) *err = "chunk " + expectedHash + " failed to decode/verify (corrupt or tampered)";
  return false;
}

bool decodeChunk(std::string_view object, const std::string& expectedHash, ReadBuffer& out,
                 std::string* err) {
  if (isZstdFrame(object) && zstdDecompress(object, out) && blake3Hex(out.view()) == expectedHash)
    return true;
  if (blake3Hex(object) == expectedHash) {
    try {
      out.resize(object.size());
      if (!object.empty()) std::memcpy(out.data(), object.data(), object.size());
      return true;
    } catch (const std::exception&) {
    }
  }
  if (err) *err = "chunk " + expectedHash + " failed to decode/verify (corrupt or tampered)";
  return false;
}

}  // namespace varn
