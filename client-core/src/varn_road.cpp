#include "varn_road.h"

#include <mutex>

#include "varn/core.h"
#include "varn/descriptor.h"
#include "varn/link_store.h"
#include "varn/storage.h"
#include "varn/sync.h"
#include "varn/verify.h"

namespace quillbeck::varnroad {

namespace {

// Every object comes through a presigned link: the store holds no
// credentials of the bucket and has nothing behind the links.
std::unique_ptr<varn::StorageProvider> linkStore(const Links& links) {
  varn::SyncLinks syncLinks;
  syncLinks.manifestUrl = links.manifestUrl;
  syncLinks.signatureUrl = links.signatureUrl;
  syncLinks.chunkUrls = links.chunks;
  return varn::makeLinkStore(std::move(syncLinks));
}

}  // namespace

void initEngine() {
  static std::once_flag once;
  std::call_once(once, [] { varn::coreInit(); });
}

bool parseDescriptor(const QByteArray& body, Links& links, QString& error) {
  std::string err;
  if (!varn::parseSyncDescriptor(body.toStdString(), &links.manifestUrl, &links.signatureUrl,
                                 links.chunks, &err)) {
    error = QString::fromStdString(err);
    return false;
  }
  return true;
}

bool checkInstall(const std::string& channel, const std::string& folder, const Links& links,
                  bool quick, std::uint64_t& missing, std::uint64_t& corrupt, QString& error) {
  auto store = linkStore(links);
  varn::VerifyOptions options;
  options.channel = channel;
  options.folder = folder;
  options.quick = quick;
  varn::VerifyStats stats;
  std::string err;
  if (!varn::verifyChannel(store.get(), options, &stats, &err)) {
    error = QString::fromStdString(err);
    return false;
  }
  missing = stats.missing;
  corrupt = stats.corrupt;
  return true;
}

bool download(const std::string& channel, const std::string& staging, const std::string& install,
              const Links& links, const Progress& progress, QString& error) {
  auto store = linkStore(links);
  varn::SyncOptions options;
  options.channel = channel;
  options.destination = staging;
  options.progress = progress;
  options.baseFolder = install;
  varn::SyncStats stats;
  std::string err;
  if (!varn::syncChannel(store.get(), options, &stats, &err)) {
    error = QString::fromStdString(err);
    return false;
  }
  return true;
}

}  // namespace quillbeck::varnroad
