// Start-up and version of the Varn engine library.
#pragma once

#include <string>

namespace varn {

// Starts libsodium and libcurl's global state and settles BLAKE3's choice of
// SIMD code with one hash, so that threads hashing at once find it made.
// Every program calls it once on its main thread before any other engine
// function; repeated calls are harmless. Ends the process when libsodium
// cannot start.
void coreInit();

// "varn-core 0.1  |  libcurl <version>  |  libsodium <version>"
std::string coreVersion();

}  // namespace varn
