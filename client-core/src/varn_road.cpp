/*
 * Translates a sync's needs into calls of the Varn engine and its outcomes back into client types.
 * The links filled by parseDescriptor feed both the check and the download, each of which builds
 * its own store from them, makes one engine call and returns either results or an error text. Only
 * the download's store is wrapped to obey a stop flag. Apart from the once flag of the engine's
 * start-up, no state is kept between calls.
 */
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
  // Copied, not moved, from the caller's links: a check that finds damage is followed by a
  // download that needs them again.
  varn::SyncLinks syncLinks;
  syncLinks.manifestUrl = links.manifestUrl;
  syncLinks.signatureUrl = links.signatureUrl;
  syncLinks.chunkUrls = links.chunks;
  return varn::makeLinkStore(std::move(syncLinks));
}

// Passes every call to the store until stop is set; from then on each
// fetch fails at once.
class StoppableStore : public varn::StorageProvider {
 public:
  // Owns the inner store but only refers to the flag, which must outlive this object.
  StoppableStore(std::unique_ptr<varn::StorageProvider> inner, const std::atomic<bool>& stop)
      : inner_(std::move(inner)), stop_(stop) {}
  bool put(const std::string& key, const std::string& bytes, std::string* err) override {
    return !stopped(err) && inner_->put(key, bytes, err);
  }
  bool get(const std::string& key, std::string& out, std::string* err) override {
    return !stopped(err) && inner_->get(key, out, err);
  }
  varn::HeadResult head(const std::string& key, std::string* err) override {
    // A HeadResult has no plain false to return, so a stop gives a default one and the error text.
    if (stopped(err)) return {};
    return inner_->head(key, err);
  }
  bool list(const std::string& prefix, std::vector<varn::ObjectInfo>& out,
            std::string* err) override {
    return !stopped(err) && inner_->list(prefix, out, err);
  }
  bool remove(const std::string& key, std::string* err) override {
    return !stopped(err) && inner_->remove(key, err);
  }
  // Not gated by the flag, since it only names a key and has no error to report through.
  std::string chunkKey(const std::string& hash) override { return inner_->chunkKey(hash); }

 private:
  // Asked before each forwarded call, so a call already inside the inner store is not interrupted.
  // err may be null.
  bool stopped(std::string* err) const {
    if (!stop_.load()) return false;
    if (err) *err = "the sync was stopped";
    return true;
  }
  std::unique_ptr<varn::StorageProvider> inner_;
  const std::atomic<bool>& stop_;
};

}  // namespace

void initEngine() {
  static std::once_flag once;
  // Callers that arrive during the first run wait for it, so none goes on with a half-started
  // engine.
  std::call_once(once, [] { varn::coreInit(); });
}

bool parseDescriptor(const QByteArray& body, Links& links, QString& error) {
  std::string err;
  // Success does not promise a manifest link: onVarnDescriptorAnswer takes an empty manifestUrl as
  // a channel without a build.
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
  // False means no verdict, and the caller's counts stay untouched. Damage is no failure here: 3
  // missing files still return true, with missing set to 3.
  if (!varn::verifyChannel(store.get(), options, &stats, &err)) {
    error = QString::fromStdString(err);
    return false;
  }
  missing = stats.missing;
  corrupt = stats.corrupt;
  return true;
}

bool download(const std::string& channel, const std::string& staging, const std::string& install,
              const Links& links, const Progress& progress, const std::atomic<bool>& stop,
              QString& error) {
  // Local to this call, so the wrapper and its reference to stop are gone once the function
  // returns.
  auto store = std::make_unique<StoppableStore>(linkStore(links), stop);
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
