// The rendered channel list, kept between requests.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "store/folder_watch.h"

namespace server {

// The rendered channel list and the change count of the watched folders
// when its rendering began. Lists are read far more often than channels
// change, so an answer is made once and sent again until anything changes
// in the channels folder, the builds folder or the folder of a build that a
// channel points at (or in the data directory, where those folders appear).
struct ChannelListCache {
  struct Snapshot {
    std::uint64_t generation = 0;
    std::string body;
  };
  FolderWatch watch;
  std::mutex mutex;
  std::shared_ptr<const Snapshot> last;
};

}  // namespace server
