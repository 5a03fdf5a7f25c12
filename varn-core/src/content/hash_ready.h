// BLAKE3 picks its SIMD code on the first hash and keeps the choice in a
// global that it writes without a lock; two threads that make their first
// hashes together both write it. Hashing once before any such threads start
// keeps that from happening.
#pragma once

namespace varn {

// Hashes once per process (later calls return at once). Called by coreInit
// and before the engine starts threads of its own, so that programs and
// tests that skip coreInit are covered too.
void prepareHashing();

}  // namespace varn
