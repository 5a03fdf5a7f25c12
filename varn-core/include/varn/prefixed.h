// A store that keeps every object of an inner store under one key prefix, so
// that two stores can share a bucket without seeing each other's objects.
#pragma once

#include <memory>
#include <string>

#include "varn/storage.h"

namespace varn {

// The inner store itself when prefix is empty; otherwise a store that puts,
// gets, heads and removes prefix + key in the inner store and lists only the
// keys under the prefix, handing them back without it. A prefix that does
// not end with "/" gets one ("backups" and "backups/" behave alike). Chunk
// keys follow the base rule; the prefix is added once, by the operations.
std::unique_ptr<StorageProvider> makePrefixedProvider(std::unique_ptr<StorageProvider> inner,
                                                      const std::string& prefix);

}  // namespace varn
