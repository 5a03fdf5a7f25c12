// The client core's only way into the Varn engine: what a sync needs of it,
// in the client's terms. Every call of the engine stands in varn_road.cpp.
#pragma once

#include <QString>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace quillbeck::varnroad {

// The presigned links of a sync descriptor.
struct Links {
  std::string manifestUrl;
  std::string signatureUrl;
  std::map<std::string, std::string> chunks;  // chunk hash -> link
};

// The engine's one-time start-up, run once per process whoever calls first.
void initEngine();

bool parseDescriptor(const QByteArray& body, Links& links, QString& error);

// Checks an install folder against the channel's manifest (quick: sizes and
// presence only). False when the check could not run (error set).
bool checkInstall(const std::string& channel, const std::string& folder, const Links& links,
                  bool quick, std::uint64_t& missing, std::uint64_t& corrupt, QString& error);

// (chunk slots done, chunk slots in the manifest, bytes downloaded so far)
using Progress = std::function<void(std::uint64_t, std::uint64_t, std::int64_t)>;

// Rebuilds the channel's build in staging, taking chunks that the staging
// folder or the install folder already hold from there. Once stop is set,
// every further fetch fails, so the download ends soon with an error.
bool download(const std::string& channel, const std::string& staging, const std::string& install,
              const Links& links, const Progress& progress, const std::atomic<bool>& stop,
              QString& error);

}  // namespace quillbeck::varnroad
