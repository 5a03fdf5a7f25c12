// A store held in memory, for loading manifests without a network store.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "varn/storage.h"

namespace vtest {

// Keeps objects in an ordered map and lets tests look at and change that map directly, next to the
// storage interface the loader uses. Reads are also logged, so a test can prove which keys were
// asked for and which were not.
class MemoryStore : public varn::StorageProvider {
 public:
  bool put(const std::string& key, const std::string& bytes, std::string*) override {
    objects[key] = bytes;
    return true;
  }
  bool get(const std::string& key, std::string& out, std::string* err) override {
    // Logged before the lookup, so a failed read counts too.
    gets.push_back(key);
    auto it = objects.find(key);
    if (it == objects.end()) {
      if (err) *err = "get: no such key " + key;
      return false;
    }
    out = it->second;
    return true;
  }
  varn::HeadResult head(const std::string& key, std::string*) override {
    varn::HeadResult r;
    auto it = objects.find(key);
    r.status = it == objects.end() ? 404 : 200;
    r.exists = it != objects.end();
    if (r.exists) r.size = static_cast<std::int64_t>(it->second.size());
    return r;
  }
  bool list(const std::string& prefix, std::vector<varn::ObjectInfo>& out, std::string*) override {
    for (const auto& [key, bytes] : objects) {
      // Compares the first characters only; an empty prefix lists everything, in key order.
      if (key.compare(0, prefix.size(), prefix) == 0)
        out.push_back({key, static_cast<std::int64_t>(bytes.size())});
    }
    return true;
  }
  bool remove(const std::string& key, std::string*) override { return objects.erase(key) > 0; }

  std::map<std::string, std::string> objects;
  std::vector<std::string> gets;  // keys asked for, in order
};

}  // namespace vtest
