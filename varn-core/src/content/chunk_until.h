// Chunking a file for the engine's own callers: one that may be abandoned
// part-way, one that spreads a large file over two threads, and one of a
// file opened by the caller.
#pragma once

#include <atomic>
#include <string>

#include "varn/chunker.h"

namespace varn {

// chunkFile that also ends, before its next block is read, once *stop is set
// (stop may be null). A stopped call returns false and leaves err alone: the
// caller that set the flag has its own reason and throws the chunks away.
bool chunkFileUntil(const std::string& path, const ChunkerParams& params,
                    const ChunkCallback& onChunk, const std::atomic<bool>* stop,
                    std::string* err = nullptr);

// chunkFileUntil that cuts on the calling thread and hashes the chunks on a
// second one, for large files: the same chunks, in about the time of the
// slower of the two instead of both. onChunk is called on that second
// thread, one call at a time and in file order, and never after the return.
bool chunkFileSplit(const std::string& path, const ChunkerParams& params,
                    const ChunkCallback& onChunk, const std::atomic<bool>* stop,
                    std::string* err = nullptr);

// chunkFile of a file already open for reading (the descriptor is taken
// over and closed); path names it in messages.
bool chunkOpenFile(int fd, const std::string& path, const ChunkerParams& params,
                   const ChunkCallback& onChunk, std::string* err = nullptr);

}  // namespace varn
